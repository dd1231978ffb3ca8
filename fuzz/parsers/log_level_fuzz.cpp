// The log level names on arbitrary text: a name is accepted exactly when it
// is one of the level names in some letter case, and then gives that level.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "logging/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lower;
  for (unsigned char c : text) lower.push_back(static_cast<char>(std::tolower(c)));
  const auto level = logging::ParseLevel(text);
  static constexpr std::pair<std::string_view, logging::Level> kNames[] = {
      {"panic", logging::PanicLevel},  {"fatal", logging::FatalLevel},
      {"error", logging::ErrorLevel},  {"warn", logging::WarnLevel},
      {"warning", logging::WarnLevel}, {"info", logging::InfoLevel},
      {"debug", logging::DebugLevel},  {"trace", logging::TraceLevel}};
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
