// Texts of generated addresses, shared by the benchmarks.

#pragma once

#include <cstdint>
#include <string>

namespace bench {

// `value` as a dotted IPv4 address.
inline std::string dotted(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 255) + "." +
         std::to_string(value >> 8 & 255) + "." + std::to_string(value & 255);
}

// `value`, not negative, in lower-case hexadecimal without leading zeros.
inline std::string hex(long value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

}  // namespace bench
