// The frame decoder: one captured Ethernet II frame in, the statistics
// counters and the traffic table changed. It knows no pcap handle; the
// capture layer (capture.h) hands it the bytes and their captured length.
#pragma once

#include <cstdint>

// Decodes and accounts one frame of caplen captured bytes. Reads nothing
// at or beyond buf + caplen, allocates nothing, makes no system call (the
// masquerade lookup aside, which reads its table file). Needs cfg and packets.
void handle_frame(const uint8_t* buf, uint32_t caplen);

// The alternation flag: only every second IPv4 frame in arrival order is
// registered. It lives as long as the process; tests set it (1 is its value
// at start, -1 makes the next IPv4 frame the registered one) and read it.
void reset_order(int value = 1);
int current_order();
