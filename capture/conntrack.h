// Where the masquerade stage takes the inside host of a masqueraded
// connection from. The Linux 2.2 masquerade table (masq.h) is read for every
// frame where it exists; on today's kernels the same facts sit in the
// connection tracking table, which is read through netlink: one dump at
// start, then its events (new, destroy) keep a bounded cache (nat_cache.h)
// current, so the frame path only looks into memory.
#pragma once

#include <cstdint>

#include "capture/nat_cache.h"
#include "common/table/traffic_key.h"

enum class nat_source {
  none,              // no serverextip, or nothing the agent may read: no remapping
  masquerade_table,  // the masquerade table file, read for every lookup (before
                     // the choice at start, and for a capture file)
  conntrack,         // the connection tracking cache
};

// Chooses the source at start, and again when a reread changes the
// external address, for masqif (0: no remapping); for connection tracking it
// reads the table and joins its event socket to the main loop. Where neither
// source can be read it says so in the system log.
nat_source start_nat_source(uint32_t masqif);
nat_source current_nat_source();

// The statistics line of the connection tracking source: mappings held and
// refused because the cache was full; nothing for the other sources.
void log_nat_so_far();

// Reads the connection tracking events that are waiting, without blocking;
// nothing when that source is not in use. The capture calls it before each
// read of frames, so that a connection's first frame finds its mapping.
void read_nat_events();

// The masquerade stage of the frame road. Only the addresses and ports
// change, and only of an end that is masqif; the ICMP type and code stay,
// an ICMP echo is found by its id (icmp_id, 0 for other frames).
void remap_nat(traffic_key& key, uint32_t masqif, uint16_t icmp_id);

// The cache behind remap_nat; tests fill it by hand and choose the source
// without a kernel socket.
nat_cache& nat_mappings();
void choose_nat_source(nat_source chosen);

// The mapping that one tracked connection gives, from its two directions
// (addresses in network byte order, ports and ICMP id in host byte order):
// only a connection whose reply goes to masqif and that came from another
// host is masqueraded.
bool nat_mapping_of(uint8_t proto, uint32_t orig_src, uint16_t orig_src_port, uint32_t repl_src,
                    uint16_t repl_src_port, uint32_t repl_dst, uint16_t repl_dst_port,
                    uint32_t masqif, nat_key* key, nat_inside* inside);
