// Text helpers of the JSON reader of the insight records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pipeline::jsontext {

// Copies text into out with every byte that does not start a valid UTF-8
// sequence replaced by U+FFFD, one replacement per byte.
void ReplaceInvalidUtf8(std::string_view text, std::string& out);

// Unescapes the content of a JSON string (without its quotes) into out.
// Escaped surrogates that do not form a pair become U+FFFD. Returns false
// for an invalid escape or an unescaped control character.
bool Unescape(std::string_view raw, std::string& out);

}  // namespace pipeline::jsontext
