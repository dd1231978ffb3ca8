// The script part of an update-by-query body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace search_store::script {

// A fixed text that serves as an error.
class constError final : public errors::error {
 public:
  explicit constexpr constError(std::string_view text) : text_(text) {}
  std::string Error() const override { return std::string(text_); }

 private:
  std::string_view text_;
};

// "Unknown Language Used in ES Script": a language other than Painless or
// Expression was written.
extern const errors::Err ErrUnknownLanguage;

// Script language, written as a JSON string; only 1 and 2 have a form.
struct Language {
  std::uint8_t value = 0;
  friend constexpr bool operator==(Language a, Language b) { return a.value == b.value; }
};

inline constexpr Language Painless{1};
inline constexpr Language Expression{2};

// Appends "painless" or "expression" (with quotes), or fails with
// ErrUnknownLanguage appending nothing.
errors::Err AppendJSON(std::string& out, Language lang);

struct Script {
  Language Lang;       // "lang", always written
  std::string Src;     // "source", when not empty
  std::string ID;      // "id", when not empty
  std::string Params;  // "params", raw JSON, when not empty
};

// Appends the script as a compact JSON object. Fails on an unknown language
// or on Params that are not valid JSON; out is then left as it was.
errors::Err AppendJSON(std::string& out, const Script& s);

}  // namespace search_store::script
