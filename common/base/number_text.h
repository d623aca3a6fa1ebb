// Numbers as the files and statements of records hold them: decimal digits,
// no sign, no padding; read back only when the whole text is the number.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

// Room for the digits of any 64-bit value.
constexpr size_t NUMBER_DIGITS_MAX = 20;

namespace number_text_detail {

// "00" to "99", and the powers of ten that a 64-bit value reaches.
inline constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();
inline constexpr std::array<uint64_t, NUMBER_DIGITS_MAX> POWERS_OF_TEN = [] {
  std::array<uint64_t, NUMBER_DIGITS_MAX> powers{};
  uint64_t power = 1;
  for (uint64_t& p : powers) {
    p = power;
    power *= 10;  // past 10^19 only once the last is set
  }
  return powers;
}();

// How many digits value has: log10 from the bit width (1233 / 4096 is just
// above log10(2)), one less when value lies below the power it gives.
inline size_t digit_count(uint64_t value) {
  const uint64_t nonzero = value | 1;  // 0 and 1 have one digit alike
  const size_t guess = static_cast<size_t>(std::bit_width(nonzero)) * 1233 >> 12;
  return guess + (nonzero >= POWERS_OF_TEN[guess] ? 1 : 0);
}

}  // namespace number_text_detail

// Writes the digits of value at at, which has NUMBER_DIGITS_MAX bytes of
// room; returns their end. The writers put several numbers on every line of
// millions: inline, the length known first, two digits a step from the end.
inline char* put_number(char* at, uint64_t value) {
  using namespace number_text_detail;
  char* const end = at + digit_count(value);
  char* p = end;
  while (value >= 100) {
    const uint64_t pair = value % 100;
    value /= 100;
    p -= 2;
    std::memcpy(p, &DIGIT_PAIRS[2 * pair], 2);
  }
  if (value >= 10)
    std::memcpy(p - 2, &DIGIT_PAIRS[2 * value], 2);
  else
    p[-1] = static_cast<char>('0' + value);
  return end;
}

// A TAB, then the digits of value (NUMBER_DIGITS_MAX + 1 bytes of room): a
// column of the text lines and the spool.
inline char* put_number_column(char* at, uint64_t value) {
  *at++ = '\t';
  return put_number(at, value);
}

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
