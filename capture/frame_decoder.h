// The frame decoder: the captured bytes of one Ethernet II frame in, its key
// out. It knows no rules, no counters and no table, and no pcap handle.
#pragma once

#include <cstdint>
#include <optional>

#include "common/traffic_key.h"

// The key of a readable IPv4 frame: addresses, protocol, the ports (TCP and
// UDP from the transport header after any IP options, ICMP type and code
// times 256, 0 for another protocol or when the capture cut them off) and
// the IP total length as size. Nothing when the frame is not a readable IPv4
// frame: too short for the Ethernet II header and a 20-byte IPv4 header, a
// type other than IPv4, or a header length below 5 words. Reads nothing at
// or beyond buf + caplen.
std::optional<traffic_key> decode_frame(const uint8_t* buf, uint32_t caplen);
