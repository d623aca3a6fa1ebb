// The text of an IPv4 address, for log lines.
#pragma once

#include <cstdint>

// Dotted-quad text of an address in network byte order, in one static buffer
// that every call overwrites.
const char* intoa(uint32_t addr);
