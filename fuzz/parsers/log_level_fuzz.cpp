// The log level names on arbitrary text: a name is accepted exactly when it
// is one of the level names in some letter case, and then gives that level.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "clog/clog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lower;
  for (unsigned char c : text) lower.push_back(static_cast<char>(std::tolower(c)));
  const auto level = clog::ParseLevel(text);
  static constexpr std::pair<std::string_view, clog::Level> kNames[] = {
      {"panic", clog::PanicLevel}, {"fatal", clog::FatalLevel},  {"error", clog::ErrorLevel},
      {"warn", clog::WarnLevel},   {"warning", clog::WarnLevel}, {"info", clog::InfoLevel},
      {"debug", clog::DebugLevel}, {"trace", clog::TraceLevel}};
  bool known = false;
  for (const auto& [name, l] : kNames) {
    if (lower == name) {
      known = true;
      FUZZ_CHECK(level.has_value() && *level == l);
    }
  }
  FUZZ_CHECK(known == level.has_value());
  return 0;
}
