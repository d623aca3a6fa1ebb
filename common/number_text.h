// Numbers as the files and statements of records hold them: decimal digits,
// no sign, no padding; read back only when the whole text is the number.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

// Room for the digits of any 64-bit value.
constexpr size_t NUMBER_DIGITS_MAX = 20;

// Writes the digits of value at at, which has NUMBER_DIGITS_MAX bytes of
// room; returns their end.
inline char* put_number(char* at, uint64_t value) { return std::to_chars(at, at + NUMBER_DIGITS_MAX, value).ptr; }

// Writes the dotted quad of an address held in network byte order at at,
// which has ADDRESS_ROOM bytes of room (each octet's text is copied with
// the byte after it); returns its end.
constexpr size_t ADDRESS_ROOM = 16;
inline char* put_address(char* at, uint32_t addr) {
  // The texts of the 256 octets, each with its length, made once.
  struct octet_texts {
    char text[256][4];
    uint8_t size[256];
    octet_texts() {
      for (int i = 0; i < 256; ++i) size[i] = static_cast<uint8_t>(std::to_chars(text[i], text[i] + 3, i).ptr - text[i]);
    }
  };
  static const octet_texts octets;
  const auto* octet = reinterpret_cast<const unsigned char*>(&addr);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *at++ = '.';
    std::memcpy(at, octets.text[octet[i]], 4);
    at += octets.size[octet[i]];
  }
  return at;
}

inline void append_number(std::string& out, uint64_t value) {
  char digits[NUMBER_DIGITS_MAX];
  out.append(digits, put_number(digits, value));
}

// True when the whole text is a number in [low, high]; out is then set, and
// left as it was otherwise.
template <typename T>
bool parse_number(std::string_view text, T low, T high, T& out) {
  if (text.empty()) return false;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}
