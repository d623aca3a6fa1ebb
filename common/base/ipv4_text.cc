/*
 * Prints the bytes in memory order, so a network-order address needs no swap.
 */
#include "common/base/ipv4_text.h"

#include <cstdio>

const char* intoa(uint32_t addr) {
  static char buffer[18];
  const auto* octet = reinterpret_cast<const unsigned char*>(&addr);
  snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", octet[0], octet[1], octet[2], octet[3]);
  return buffer;
}
