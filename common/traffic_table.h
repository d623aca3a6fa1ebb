// The traffic table: records of host-pair traffic in 4096 bucket chains, the
// statistics counters, and register_packet, the one way traffic enters.
//
// The chains are the table: their buckets and their order (newest first)
// decide the order of the written lines. Beside them lies an index that finds
// the record a chain walk would pick without walking: a /16 of subscribers
// talking to one remote host shares one bucket, since the bucket ignores the
// last two octets. The index (table_index.*) is the table's own: no other
// file includes its header. The only rule for code that relinks chains (the
// flush's split) is:
//
//   call traffic_table_reindex() after changing plist by hand, before records
//   that left plist are freed or the next packet is registered.
//
// register_packet also notices a table changed behind its back (a different
// plistsize or chain head) and rebuilds the index itself, so a missed call
// costs one rebuild, never a wrong record. The records' memory is the record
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

#include "common/ipv6.h"
#include "common/record_fields.h"
#include "common/traffic_key.h"

// The two addresses of an IPv6 record. A record's slot has room for one
// pointer more, not for 32 bytes more: the addresses live beside the record,
// made with it and copied with it, so that IPv4 records keep their size and
// their cache lines. The pairs, too, come from the record pool (four to a
// slot), so that a new IPv6 record costs no call of the allocator either.
class ipv6_hosts {
 public:
  struct pair {
    ipv6_address src;
    ipv6_address dst;

    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
  };

  ipv6_hosts() = default;
  ~ipv6_hosts() {
    if (pair_ != nullptr) delete pair_;
  }
  ipv6_hosts(const ipv6_hosts& other) : pair_(other.pair_ ? new pair(*other.pair_) : nullptr) {}
  ipv6_hosts(ipv6_hosts&& other) noexcept : pair_(other.pair_) { other.pair_ = nullptr; }
  ipv6_hosts& operator=(const ipv6_hosts& other) {
    if (this != &other) {
      pair* copy = other.pair_ ? new pair(*other.pair_) : nullptr;
      delete pair_;
      pair_ = copy;
    }
    return *this;
  }
  ipv6_hosts& operator=(ipv6_hosts&& other) noexcept {
    std::swap(pair_, other.pair_);
    return *this;
  }

  // False without memory.
  bool set(const ipv6_address& src, const ipv6_address& dst) noexcept {
    if (pair_ == nullptr) pair_ = new (std::nothrow) pair;
    if (pair_ == nullptr) return false;
    pair_->src = src;
    pair_->dst = dst;
    return true;
  }
  explicit operator bool() const { return pair_ != nullptr; }
  // Only for a record that has them.
  const ipv6_address& src() const { return pair_->src; }
  const ipv6_address& dst() const { return pair_->dst; }

 private:
  pair* pair_ = nullptr;
};

// The fields a registration reads come first: records come from a pool of
// 64-byte aligned slots, so these first 64 bytes are one cache line, the one
// a lookup reads (device name, addresses, protocol, the index's serial), and
// it holds the two sums. The count and the time of the last packet, which a
// registration also writes, open the second line; the fields that are set
// once and read by the writers follow. The two sums and the count never
// wrap: one host pair can move more than 4 GiB between two flushes.
//
// An IPv6 record (ipv6 set) holds its addresses in v6, and in src and dst
// their folds (ipv6_fold): the buckets and the index work on the folds, and
// ipv6, in the first line, keeps IPv4 and IPv6 keys apart.
struct ipdata {
  std::string devname;
  uint32_t src = 0;        // network byte order, from the record's first packet
  uint32_t dst = 0;
  uint32_t idx_serial = 0; // the index's, nothing outside plist: grows towards the chain head
  uint8_t proto = 0;
  bool ipv6 = false;
  uint64_t bytesout = 0;   // bytes sent from a served network
  uint64_t bytes = 0;      // bytes sent towards it
  uint64_t count = 0;
  time_t when = 0;
  time_t from = 0;
  ipdata* next = nullptr;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  // The user name, null when the record has none (the writers show
  // "unknown"). Never changed once set, so copies of a record may share it.
  std::shared_ptr<const std::string> user;
  ipv6_hosts v6;  // an IPv6 record's addresses

  // From the record pool (record_pool.h); null or bad_alloc when the pool
  // cannot have a new chunk.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
};

struct statistics {
  uint64_t unenc, notdev, ignored, netignored, local, ip, dropped, ip_udp, ip_tcp, ip_icmp,
      ip_other;
  uint64_t early_flushes;  // flushes that came at once because the table was full
};

constexpr int TABLE_BUCKETS = 4096;
using traffic_table = ipdata* [TABLE_BUCKETS];

extern traffic_table plist;   // records still collecting traffic
extern traffic_table olist;   // records the current flush hands to the writer
extern uint32_t plistsize;
extern uint32_t olistsize;
extern volatile sig_atomic_t lck;
// Registrations, and records a chain walk compares in them: the index finds
// the record without walking, but these count what the walk would have
// compared (the matched record's place in its chain, or the chain's length),
// so their ratio still measures the chains.
extern uint64_t list_lookups;
extern uint64_t list_compares;
extern statistics* packets;
extern time_t now;
// Set by register_packet when a new record brings plistsize to the
// configuration's maxrecords; the agent's loop then runs the early flush
// (flush.h) after the frame or datagram at hand. Cleared by every flush.
extern bool table_full;

// Whether a table of size records has reached bound (0: no bound). One
// compare: a bound of 0 wraps to the largest count, which no table passes.
inline bool table_reached(uint32_t size, uint32_t bound) { return size > bound - 1u; }

// Bucket of a host pair: both addresses as held (network byte order) XORed,
// low 12 bits. Symmetric in the two addresses.
inline unsigned bucket_index(uint32_t src, uint32_t dst) { return (src ^ dst) & 0xFFFu; }

// The "disable" bits that switch off comparisons of the match rule.
constexpr int DISABLE_PROTO = field_bit(FIELD_PROTO);
constexpr int DISABLE_SRC = field_bit(FIELD_SRC);
constexpr int DISABLE_DST = field_bit(FIELD_DST);

// Whether a record's device name is name. Names are a few characters: a
// loop the compiler keeps in line costs less than a call of strcmp, which
// every registration would make.
inline bool same_device(const std::string& held, const char* name) {
  for (const char* p = held.c_str();; ++p, ++name) {
    if (*p != *name) return false;
    if (*p == '\0') return true;
  }
}

// The match rule: either orientation, the device name always compared, the
// ports never. disabled is the configuration's bit set. Inline: the chain
// walk runs it for every record it passes.
inline bool record_matches(const ipdata& r, uint32_t src, uint32_t dst, uint8_t proto,
                           const char* devname, int disabled) {
  if (r.ipv6) return false;
  if (!(disabled & DISABLE_PROTO) && r.proto != proto) return false;
  bool forward = (disabled & DISABLE_SRC || r.src == src) && (disabled & DISABLE_DST || r.dst == dst);
  bool reverse = (disabled & DISABLE_SRC || r.src == dst) && (disabled & DISABLE_DST || r.dst == src);
  if (!forward && !reverse) return false;
  return same_device(r.devname, devname);
}

// Adds a packet to the first matching record of its chain or starts a record
// at the chain's head. Reads current_config().disabled at every call.
// Allocates nothing when the record exists; a new record copies its two
// strings and may grow the index (amortised). A busy table (lck) or no
// memory: dropped + 1. size is an IP total length or a flow record's octet
// count (32 bits in v5, up to 64 in v9 and IPFIX). A new record that fills
// the table to the configuration's maxrecords sets table_full.
void register_packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport,
                     uint16_t dstport, uint64_t size, const char* devname, const char* user,
                     short dir);

// Hints that registrations of these n keys, each with its device name,
// follow soon (the flow records of the next datagrams), in two steps some
// work apart: the first starts loading the index entries they will read
// and gives each key a token (it returns how many it hinted: none while the
// index cannot serve them), the second, once those entries are in cache,
// the records they name. So the cache misses of many registrations overlap
// instead of coming one after the other. Nothing changes, nothing is
// allocated: every registration is as right without the hints, and a hint
// made stale by a registration or flush in between only loads in vain.
// Hints pay only in a table larger than the cache holds anyway: below that
// their own work costs more than the loads they start save, and
// index_hints_pay() is false, so that a caller need not even make the keys.
bool index_hints_pay();
size_t hint_index_slots(const traffic_key* keys, const char* const* devnames, size_t n, uint64_t* tokens);
void hint_index_records(const uint64_t* tokens, size_t n);

// Hints for a registration of an IPv4 key soon to come, so that the cache
// misses of several lookups overlap: traffic_table_prefetch fetches the
// index slot where the key's lookup starts and returns a ticket (0: no
// hint), traffic_table_prefetch_record, called later with that ticket,
// fetches the record the slot holds. Neither changes anything nor reads a
// record; a ticket that went stale in between only fetches in vain.
uint64_t traffic_table_prefetch(uint32_t src, uint32_t dst, uint8_t proto, const char* devname);
void traffic_table_prefetch_record(uint64_t ticket);

// Whether hints pay for themselves: a table of fewer records than
// table_hints_from (65536), with its index, stays in the caches of one
// core, and hints would only add to the cost of each frame. Tests lower it
// to take the hinted road with a few records.
extern uint32_t table_hints_from;
inline bool traffic_table_wants_hints() { return plistsize >= table_hints_from; }

// The match rule of an IPv6 key: the same, on the full addresses, and only
// with IPv6 records.
inline bool record_matches6(const ipdata& r, const ipv6_address& src, const ipv6_address& dst, uint8_t proto,
                            const char* devname, int disabled) {
  if (!r.ipv6) return false;
  if (!(disabled & DISABLE_PROTO) && r.proto != proto) return false;
  bool forward = (disabled & DISABLE_SRC || r.v6.src() == src) && (disabled & DISABLE_DST || r.v6.dst() == dst);
  bool reverse = (disabled & DISABLE_SRC || r.v6.src() == dst) && (disabled & DISABLE_DST || r.v6.dst() == src);
  if (!forward && !reverse) return false;
  return same_device(r.devname, devname);
}

// register_packet for an IPv6 key: the same record rules, the same table,
// the same busy flag and bound. The entry of every IPv6 decoder (frames,
// flow records) once the rules let the key through.
void register_packet6(const traffic_key6& key, const char* devname, const char* user, short dir);

// Rebuilds the index from the chains of plist. See the rule above.
void traffic_table_reindex();

// Empties both tables, the sizes, the search counters and the index (records
// are not freed: the core starts with empty tables).
void traffic_table_reset();

// Frees one record with its strings.
void free_record(ipdata* record);
