// Sort direction of a search.
#pragma once

#include <cstdint>
#include <string_view>

namespace search_store::order {

// A signed 8-bit direction; values other than Desc and Asc have no text.
struct Order {
  std::int8_t value = 0;

  // "desc", "asc", or "" for any other value.
  constexpr std::string_view String() const {
    switch (value) {
      case 0: return "desc";
      case 1: return "asc";
      default: return "";
    }
  }
  friend constexpr bool operator==(Order a, Order b) { return a.value == b.value; }
};

inline constexpr Order Desc{0};
inline constexpr Order Asc{1};

}  // namespace search_store::order
