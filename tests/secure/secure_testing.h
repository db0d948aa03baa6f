// Test helpers of the secure tests: hex text and bytes.
#ifndef CORVANE_TESTS_SECURE_SECURE_TESTING_H
#define CORVANE_TESTS_SECURE_SECURE_TESTING_H

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

using Bytes = std::vector<std::uint8_t>;

// Converts between bytes and hex text, two digits a byte with the high one first; from_hex drops
// an odd last digit, and to_hex writes lowercase, so expected strings must be lowercase too.
inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // The byte 0xa5 gives 'a' here, then '5'.
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

}  // namespace corvane::test

#endif
