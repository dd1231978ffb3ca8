// Small JSON writing helpers shared by the search-store client and the query
// builders: everything they send is written straight into one output string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace search_store::json {

// Appends s as a JSON string literal, quotes included. Control characters
// are escaped (\n, \t, ... or \u00XX), as are quotes, backslashes, U+2028
// and U+2029; valid UTF-8 is kept as it is and each byte that does not start
// a valid UTF-8 sequence becomes \ufffd, so the text stays acceptable to a
// strict reader.
void AppendString(std::string& out, std::string_view s);

// The room WriteString may use for a string of n bytes: each byte at most six
// (\u00XX), the two quotes, and 16 bytes its block copy may store past the
// end of what it writes.
constexpr std::size_t StringBound(std::size_t n) { return 6 * n + 2 + 16; }

// Writes what AppendString appends at p, which must have StringBound(s.size())
// bytes of room; returns the end of what it wrote. For writers that reserve
// room for a whole record once and fill it without further checks.
char* WriteString(char* p, std::string_view s);

// Length of the valid UTF-8 sequence at p (1 to 4 bytes, n available), or 0
// when the byte at p does not start one. Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
std::size_t Utf8Length(const unsigned char* p, std::size_t n);

// Appends the decimal form of v.
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

// Appends the shortest form of v that reads back as v. NaN and the
// infinities have no JSON form and fail.
errors::Err AppendDouble(std::string& out, double v);

// Appends raw, which must hold exactly one JSON value, without whitespace
// between its tokens. Fails, appending nothing, when raw is not valid JSON.
errors::Err AppendCompact(std::string& out, std::string_view raw);

}  // namespace search_store::json
