// Fixed-width little-endian integers, as the ZIP format, the segment table
// and the signature record them: the one place that shifts bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace launcher {

// Appends `value` as `width` bytes (1, 2, 4 or 8), least significant first.
inline void putFixed(std::string* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
inline void putFixed16(std::string* out, std::uint16_t value) {
  putFixed(out, value, 2);
}
inline void putFixed32(std::string* out, std::uint32_t value) {
  putFixed(out, value, 4);
}
inline void putFixed64(std::string* out, std::uint64_t value) {
  putFixed(out, value, 8);
}

// The `width` bytes at `p`, least significant first. The caller has checked
// that they are there.
inline std::uint64_t decodeFixed(const void* p, int width) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}
inline std::uint16_t decodeFixed16(const void* p) {
  return static_cast<std::uint16_t>(decodeFixed(p, 2));
}
inline std::uint32_t decodeFixed32(const void* p) {
  return static_cast<std::uint32_t>(decodeFixed(p, 4));
}
inline std::uint64_t decodeFixed64(const void* p) { return decodeFixed(p, 8); }

}  // namespace launcher
