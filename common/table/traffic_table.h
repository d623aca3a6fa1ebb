// The traffic table: records of host-pair traffic in 4096 bucket chains, the
// statistics counters, and register_packet, the one way traffic enters.
//
// The chains are the table: their buckets and their order (newest first)
// decide the order of the written lines. Beside them lies an index that finds
// the record a chain walk would pick without walking: a /16 of subscribers
// talking to one remote host shares one bucket, since the bucket ignores the
// last two octets. The index (table_index.*) is the table's own member: no
// other code calls it. The only rule for code that relinks chains (the
// flush's split) is:
//
//   call reindex() after changing plist by hand, before records that left
//   plist are freed or the next packet is registered.
//
// register_packet also notices a table changed behind its back (a different
// plistsize or chain head) and rebuilds the index itself, so a missed call
// costs one rebuild, never a wrong record. The records themselves, their
// buckets and their match rule are traffic_record.h, their memory the record
// pool (record_pool.h).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/base/ipv6.h"
#include "common/config/config.h"
#include "common/table/table_index.h"
#include "common/table/traffic_key.h"
#include "common/table/traffic_record.h"

struct statistics {
  uint64_t unenc, notdev, ignored, netignored, local, ip, dropped, ip_udp, ip_tcp, ip_icmp,
      ip_other;
  uint64_t early_flushes;  // flushes that came at once because the table was full
  // Frames whose IPv4 total length or IPv6 payload length read 0, sized by
  // their length on the wire (segmentation offload; tolleth only).
  uint64_t length_from_frame;
};

// Whether a table of size records has reached bound (0: no bound). One
// compare: a bound of 0 wraps to the largest count, which no table passes.
inline bool table_reached(uint32_t size, uint32_t bound) { return size > bound - 1u; }

// The agent's traffic table: its chains, their counts, the index beside
// them and the pool its records come from. The agent's core owns one
// (flush/core.h) and hands it by reference to the roads that register
// traffic and to the flush; two tables share nothing.
class record_table {
 public:
  record_table() { follow(default_config()); }
  record_table(const record_table&) = delete;
  record_table& operator=(const record_table&) = delete;

  // Adds a packet to the first matching record of its chain or starts a record
  // at the chain's head. device is a device_names() number (device_of).
  // Compares the fields the followed record's "disable" leaves in (follow). Allocates nothing when the
  // record exists, nor for a new record but a new chunk of the pool now and
  // then (and a user name's first time); may grow the index: the
  // registration that fills its slots makes an array twice as large, and
  // each registration after it moves a few slots over (table_index.h). No
  // memory: dropped + 1. size is an IP total length or a flow record's octet
  // count (32 bits in v5, up to 64 in v9 and IPFIX).
  // A new record that fills the table to the configuration's maxrecords sets
  // table_full.
  void register_packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport, uint16_t dstport,
                       uint64_t size, uint32_t device, const char* user, short dir);

  // register_packet for an IPv6 key: the same record rules, the same table,
  // the same bound. The entry of every IPv6 decoder (frames,
  // flow records) once the rules let the key through.
  void register_packet6(const traffic_key6& key, uint32_t device, const char* user, short dir);

  // Hints for a registration of an IPv4 key soon to come (a frame of the
  // capture's ring, a flow record of the next datagrams), so that the cache
  // misses of several lookups overlap: prefetch fetches the index slot
  // where the key's lookup starts and returns a ticket (0: no hint),
  // prefetch_record, called some work later with that ticket, fetches the
  // record the slot holds. Neither changes anything nor reads a record; a
  // ticket that went stale in between only fetches in vain, and the
  // registration is as right without the hint.
  uint64_t prefetch(uint32_t src, uint32_t dst, uint8_t proto, uint32_t device) const;
  void prefetch_record(uint64_t ticket) const;

  // Whether hints pay for themselves on a road that measured them to pay
  // from tables of from records on: a smaller table, with its index, stays
  // in the caches of one core, and hints would only add to the cost of each
  // packet; a caller need not even make the keys. Where that begins depends
  // on the road's own work around each lookup, so each road keeps its own
  // measure.
  bool wants_hints(uint32_t from) const { return plistsize >= from; }

  // Rebuilds the index from the chains of plist. See the rule above.
  void reindex();

  // Takes what the table reads of the configuration record in force at every
  // registration, its "disable" bits and its maxrecords bound, into the table
  // itself, so that a packet reaches them without a pointer chase. The agent
  // calls it with each record it puts in force (accounting_core::follow_config):
  // a reread applies from the next packet on, also to records made under the
  // old one. Until then the table follows the defaults.
  void follow(const config& conf) {
    disabled_ = conf.disabled;
    max_records_ = conf.maxrecords;
  }
  // The "disable" bits the table follows.
  int disabled() const { return disabled_; }

  // Whether the index is growing: its old and new slots both serve.
  bool index_growing() const { return idx_.growing(); }

  // Empties both tables, the sizes, the search counters and the index (records
  // are not freed: the core starts with empty tables).
  void reset();

  // The memory of the table's records (record_pool.h): declared first, so
  // that it outlives the rest of the table.
  record_pool pool;
  traffic_table plist = {};  // records still collecting traffic
  traffic_table olist = {};  // records the current flush hands to the writer
  uint32_t plistsize = 0;
  uint32_t olistsize = 0;
  volatile sig_atomic_t lck = 0;
  // Registrations, and records a chain walk compares in them: the index finds
  // the record without walking, but these count what the walk would have
  // compared (the matched record's place in its chain, or the chain's length),
  // so their ratio still measures the chains.
  uint64_t list_lookups = 0;
  uint64_t list_compares = 0;
  // Set by register_packet when a new record brings plistsize to the
  // configuration's maxrecords; the agent's loop then runs the early flush
  // (flush.h) after the frame or datagram at hand. Cleared by every flush.
  bool table_full = false;
  // The agent clock, in seconds: the time new and matched records are
  // stamped with and the flush splits by. The agent's tick advances it (the
  // system clock, or a capture file's frames); a flush's children read it as
  // it stood at their fork.
  time_t now = 0;
  // The counters of what the agent read, registered, ignored and dropped:
  // the rules and the agent's decoders count into them, a registration
  // without memory counts its drop.
  statistics stats{};

 private:
  // The record the last registration took. Traffic comes in bursts of one
  // conversation, and the walk's pick depends only on the unordered address
  // pair, the protocol, the device name, the bits (the index's generation) and
  // the chain: while the chain's head and the index are unchanged, the next
  // packet of the same conversation goes to the same record, still in cache,
  // without a lookup.
  struct last_pick {
    ipdata* record = nullptr;
    ipdata* head = nullptr;  // plist[bucket] when it was taken
    uint64_t generation = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    uint8_t proto = 0;
  };

  void remember(ipdata* r, unsigned bucket, uint32_t low, uint32_t high, uint8_t proto);
  bool same_as_last(unsigned bucket, uint32_t low, uint32_t high, uint8_t proto, uint32_t device) const;
  void link_record(ipdata* record, unsigned index, bool indexed);

  // The index is the table's own: a member, not a pointer to one, so that a
  // registration reaches it as directly as the chains.
  table_index idx_;
  last_pick last_;
  // The followed record's values (follow), the defaults' at first.
  int disabled_;
  uint32_t max_records_;
};

