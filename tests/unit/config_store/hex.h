// Hex text <-> bytes for byte fixtures; blanks in the hex text are ignored.
#pragma once

#include <string>
#include <string_view>

namespace config_store_test {

// Digits are taken in pairs, high nibble first: "2f" sets hi to 2, then stores 2 << 4 | 15 = 0x2f.
// Both letter cases work, and a last digit without a partner is dropped.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up from shifting to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace config_store_test
