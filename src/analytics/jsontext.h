// Small JSON writing helpers shared by the search-store client and the query
// builders: everything they send is written straight into one output string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace analytics::json {

// Appends s as a JSON string: quotes around it, backslash escapes for the
// double quote, the backslash and control characters. Bytes that are not valid
// UTF-8 become U+FFFD, so the text stays acceptable to a strict reader.
void AppendString(std::string& out, std::string_view s);

// Appends the decimal form of v.
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

// Appends the shortest form of v that reads back as v. NaN and the
// infinities have no JSON form and fail.
errors::Err AppendDouble(std::string& out, double v);

// Appends raw, which must hold exactly one JSON value, without whitespace
// between its tokens. Fails, appending nothing, when raw is not valid JSON.
errors::Err AppendCompact(std::string& out, std::string_view raw);

}  // namespace analytics::json
