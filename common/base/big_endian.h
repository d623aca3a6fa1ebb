// Numbers in network byte order, read from the wire one byte at a time: any
// alignment, and no more bytes than the width. The caller has checked that
// the bytes are there.
#pragma once

#include <cstdint>

inline uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t read_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint64_t read_be64(const uint8_t* p) { return static_cast<uint64_t>(read_be32(p)) << 32 | read_be32(p + 4); }
