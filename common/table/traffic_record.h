// The traffic record (ipdata) and what every part of the table shares about
// records: the buckets of a host pair, the match rule, a record's time. The
// index (table_index.h), the pool's users and the chain walk (chain_walk.h)
// include this header, not the table's: they need the records, not the
// table's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/ipv6.h"
#include "common/base/name_table.h"
#include "common/table/record_fields.h"
#include "common/table/record_pool.h"

// What a few records hold beyond the 64 bytes of every record: an IPv6
// record's two addresses, the user name of a record that has one (only
// spooled records do), and the number of a device whose number is too
// large for the record's own 16 bits (an agent that has seen more than
// 65,534 device names). They live in an extension, made with the record
// and copied with it, which the record names by a 32-bit number so that
// the record stays one cache line. Extensions come from a store of
// chunks with a free list: a new IPv6 record costs no call of the
// allocator either, but for a new chunk now and then. The extension holds
// its names (name_table.h): a copy holds them again.
struct record_extension {
  ipv6_address src;
  ipv6_address dst;
  uint32_t device = 0;  // when the record's own field holds WIDE_DEVICE, else 0
  uint32_t user = 0;    // user_names() number + 1; 0: no user
};

class record_extras {
 public:
  record_extras() = default;
  ~record_extras() { release(); }
  record_extras(const record_extras& other);
  record_extras(record_extras&& other) noexcept : number_(other.number_) { other.number_ = 0; }
  record_extras& operator=(const record_extras& other);
  record_extras& operator=(record_extras&& other) noexcept {
    std::swap(number_, other.number_);
    return *this;
  }

  explicit operator bool() const { return number_ != 0; }
  // Only while there is one.
  const record_extension& get() const { return *at(number_); }
  // The extension, made (zeroed) when there is none; null without memory.
  // Only for the addresses: the names go through the two below.
  record_extension* make() noexcept;
  // A device_names() number (0: none) or user_names() number + 1 (0: none),
  // held in place of the one before; false without memory.
  bool set_device(uint32_t device) noexcept;
  bool set_user(uint32_t user) noexcept;

 private:
  static record_extension* at(uint32_t number);
  void release() noexcept;
  void hold_names() const noexcept;
  void release_names() const noexcept;

  uint32_t number_ = 0;  // 0: none
};

// A record is one cache line: records come from a pool of 64-byte aligned
// slots (record_pool.h), and a lookup reads the addresses, protocol,
// device and the index's serial, and a registration writes the sums, the
// count and the time, all in that one line. The two sums and the count
// never wrap: one host pair can move more than 4 GiB between two flushes.
// Times are seconds since 1970 in 32 unsigned bits (to 2106); a clock
// outside that range is held at its nearest end (record_time).
//
// An IPv6 record (ipv6 set) holds its addresses in the extension, and in
// src and dst their folds (ipv6_fold): the buckets and the index work on
// the folds, and ipv6 keeps IPv4 and IPv6 keys apart.
constexpr uint16_t WIDE_DEVICE = 0xFFFF;  // the device's number is in the extension

// A record's own 16 bits of its device's number, held in device_names()
// while the record (or a copy) lives. 0 (the empty name) and WIDE_DEVICE
// hold nothing.
class narrow_device {
 public:
  narrow_device() = default;
  ~narrow_device() { drop(); }
  narrow_device(const narrow_device& other) : number_(other.number_) { take(); }
  narrow_device& operator=(const narrow_device& other) {
    other.take();
    drop();
    number_ = other.number_;
    return *this;
  }
  operator uint16_t() const { return number_; }
  void set(uint16_t number) {
    narrow_device next;
    next.number_ = number;
    next.take();
    std::swap(number_, next.number_);
  }

 private:
  bool holds() const { return number_ != 0 && number_ != WIDE_DEVICE; }
  void take() const {
    if (holds()) device_names().hold(number_);
  }
  void drop() {
    if (holds()) device_names().release(number_);
  }
  uint16_t number_ = 0;
};

struct ipdata {
  uint32_t src = 0;        // network byte order, from the record's first packet
  uint32_t dst = 0;
  uint32_t idx_serial = 0; // the index's, nothing outside plist: grows towards the chain head
  narrow_device device_number;  // device_names(); WIDE_DEVICE: see the extension
  uint8_t proto = 0;
  bool ipv6 = false;
  uint64_t bytesout = 0;   // bytes sent from a served network
  uint64_t bytes = 0;      // bytes sent towards it
  uint64_t count = 0;
  uint32_t when = 0;
  uint32_t from = 0;
  ipdata* next = nullptr;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  record_extras extras;

  // The device (a device_names() number) and its name.
  uint32_t device() const { return device_number != WIDE_DEVICE ? device_number : extras.get().device; }
  bool on_device(uint32_t id) const {
    return id < WIDE_DEVICE ? device_number == id : device_number == WIDE_DEVICE && extras.get().device == id;
  }
  const std::string& device_name() const { return device_names().text(device()); }
  // False without memory for an extension.
  bool set_device(uint32_t id) noexcept {
    if (id < WIDE_DEVICE) {
      if (device_number == WIDE_DEVICE) extras.set_device(0);
      device_number.set(static_cast<uint16_t>(id));
      return true;
    }
    if (!extras.set_device(id)) return false;
    device_number.set(WIDE_DEVICE);
    return true;
  }
  // Interns name; false without memory.
  bool set_device_name(std::string_view name) noexcept;

  // An IPv6 record's addresses: only for a record that has them.
  const ipv6_address& src6() const { return extras.get().src; }
  const ipv6_address& dst6() const { return extras.get().dst; }
  // Sets the addresses, not the folds or the flag; false without memory.
  bool set_hosts6(const ipv6_address& s, const ipv6_address& d) noexcept {
    record_extension* e = extras.make();
    if (e == nullptr) return false;
    e->src = s;
    e->dst = d;
    return true;
  }

  // The user name, null when the record has none (the writers show
  // "unknown").
  const std::string* user() const {
    if (!extras || extras.get().user == 0) return nullptr;
    return &user_names().text(extras.get().user - 1);
  }
  // Interns name; false without memory.
  bool set_user(std::string_view name) noexcept;

  // From a table's record pool (record_pool.h): new (table.pool) ipdata,
  // null when the pool cannot have a new chunk. A record is never made
  // outside a pool, so that every record can go back to its own.
  static void* operator new(size_t size, record_pool& pool) noexcept;
  static void* operator new(size_t size) = delete;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, record_pool&) noexcept { operator delete(p); }
};

static_assert(sizeof(ipdata) == 64, "a record is one cache line");
static_assert(sizeof(ipdata) <= record_pool::SLOT, "a record must fit its pool slot");
static_assert(alignof(ipdata) <= record_pool::CACHE_LINE, "pool slots are cache-line aligned");

// Records live in the pool, but for AddressSanitizer. Inline, so that a new
// record of register_packet costs no call.
inline void* ipdata::operator new(size_t size, record_pool& pool) noexcept {
  if (!TOLLMARK_RECORD_POOL) return ::operator new(size, std::nothrow);
  return pool.take();
}

inline void ipdata::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (!TOLLMARK_RECORD_POOL) {
    ::operator delete(p);
    return;
  }
  record_pool::give(p);
}

// A clock reading as a record holds it.
inline uint32_t record_time(time_t t) {
  if (t < 0) return 0;
  if (static_cast<uint64_t>(t) > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(t);
}

constexpr int TABLE_BUCKETS = 4096;
using traffic_table = ipdata* [TABLE_BUCKETS];

// Bucket of a host pair: both addresses as held (network byte order) XORed,
// low 12 bits. Symmetric in the two addresses.
inline unsigned bucket_index(uint32_t src, uint32_t dst) { return (src ^ dst) & 0xFFFu; }

// The "disable" bits that switch off comparisons of the match rule.
constexpr int DISABLE_PROTO = field_bit(FIELD_PROTO);
constexpr int DISABLE_SRC = field_bit(FIELD_SRC);
constexpr int DISABLE_DST = field_bit(FIELD_DST);

// The match rule: either orientation, the device always compared, the
// ports never. disabled is the configuration's bit set. Inline: the chain
// walk runs it for every record it passes.
inline bool record_matches(const ipdata& r, uint32_t src, uint32_t dst, uint8_t proto, uint32_t device,
                           int disabled) {
  if (r.ipv6) return false;
  if (!(disabled & DISABLE_PROTO) && r.proto != proto) return false;
  bool forward = (disabled & DISABLE_SRC || r.src == src) && (disabled & DISABLE_DST || r.dst == dst);
  bool reverse = (disabled & DISABLE_SRC || r.src == dst) && (disabled & DISABLE_DST || r.dst == src);
  if (!forward && !reverse) return false;
  return r.on_device(device);
}

// The match rule of an IPv6 key: the same, on the full addresses, and only
// with IPv6 records.
inline bool record_matches6(const ipdata& r, const ipv6_address& src, const ipv6_address& dst, uint8_t proto,
                            uint32_t device, int disabled) {
  if (!r.ipv6) return false;
  if (!(disabled & DISABLE_PROTO) && r.proto != proto) return false;
  bool forward = (disabled & DISABLE_SRC || r.src6() == src) && (disabled & DISABLE_DST || r.dst6() == dst);
  bool reverse = (disabled & DISABLE_SRC || r.src6() == dst) && (disabled & DISABLE_DST || r.dst6() == src);
  if (!forward && !reverse) return false;
  return r.on_device(device);
}

// Makes the next extension take a new chunk, so that tests can make that
// chunk fail. The spare numbers are given up.
void record_extensions_start_chunk();

// Frees one record with its extension.
void free_record(ipdata* record);
