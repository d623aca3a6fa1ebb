#include "common/traffic_table.h"

#include <cstring>
#include <new>

#include "common/config.h"
#include "common/debug_log.h"

traffic_table plist = {};
traffic_table olist = {};
uint32_t plistsize = 0;
uint32_t olistsize = 0;
volatile sig_atomic_t lck = 0;
uint32_t list_lookups = 0;
uint32_t list_compares = 0;
statistics* packets = nullptr;
time_t now = 0;

namespace {

// The configuration's "disable" bits that switch off comparisons.
constexpr int DISABLE_PROTO = 0x4;
constexpr int DISABLE_SRC = 0x8;
constexpr int DISABLE_DST = 0x20;

inline bool matches(const ipdata& r, uint32_t src, uint32_t dst, uint8_t proto,
                    const char* devname, int disabled) {
  if (!(disabled & DISABLE_PROTO) && r.proto != proto) return false;
  bool forward = (disabled & DISABLE_SRC || r.src == src) && (disabled & DISABLE_DST || r.dst == dst);
  bool reverse = (disabled & DISABLE_SRC || r.src == dst) && (disabled & DISABLE_DST || r.dst == src);
  if (!forward && !reverse) return false;
  return std::strcmp(r.devname.c_str(), devname) == 0;
}

}  // namespace

void register_packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport,
                     uint16_t dstport, int size, const char* devname, const char* user,
                     short dir) {
  if (lck) {
    ++packets->dropped;
    return;
  }
  DBG(DBG_ANNOY, "lck = 1\n");
  lck = 1;
  const int disabled = cfg ? cfg->disabled : 0;
  unsigned index = bucket_index(src, dst);
  ++list_lookups;
  for (ipdata* r = plist[index]; r != nullptr; r = r->next) {
    ++list_compares;
    if (!matches(*r, src, dst, proto, devname, disabled)) continue;
    if (dir)
      r->bytesout += static_cast<uint32_t>(size);
    else
      r->bytes += static_cast<uint32_t>(size);
    r->when = now;
    ++r->count;
    lck = 0;
    DBG(DBG_ANNOY, "lck = 0\n");
    return;
  }
  ipdata* record = new (std::nothrow) ipdata;
  if (record == nullptr) {
    ++packets->dropped;
    lck = 0;
    DBG(DBG_ERROR, "out of memory\n");
    DBG(DBG_ANNOY, "lck = 0\n");
    return;
  }
  ++plistsize;
  record->src = src;
  record->dst = dst;
  record->proto = proto;
  record->srcport = srcport;
  record->dstport = dstport;
  record->bytesout = dir ? static_cast<uint32_t>(size) : 0;
  record->bytes = dir ? 0 : static_cast<uint32_t>(size);
  record->count = 1;
  record->devname = devname;
  if (user != nullptr) {
    record->user = user;
    record->has_user = true;
  }
  record->from = record->when = now;
  record->next = plist[index];
  plist[index] = record;
  lck = 0;
  DBG(DBG_ANNOY, "lck = 0\n");
}

void traffic_table_reset() {
  for (int i = 0; i < TABLE_BUCKETS; ++i) plist[i] = olist[i] = nullptr;
  plistsize = olistsize = 0;
  list_lookups = list_compares = 0;
  lck = 0;
}

void free_record(ipdata* record) { delete record; }
