// The traffic table: records of host-pair traffic in 4096 bucket chains, the
// statistics counters, and register_packet, the one way traffic enters.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>

struct ipdata {
  uint32_t src = 0;        // network byte order, from the record's first packet
  uint32_t dst = 0;
  uint8_t proto = 0;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  uint32_t bytesout = 0;   // bytes sent from a served network
  uint32_t bytes = 0;      // bytes sent towards it
  uint32_t count = 0;
  std::string devname;
  std::string user;
  bool has_user = false;   // the writers show "unknown" when false
  time_t from = 0;
  time_t when = 0;
  ipdata* next = nullptr;
};

struct statistics {
  uint32_t unenc, notdev, ignored, netignored, local, ip, dropped, ip_udp, ip_tcp, ip_icmp,
      ip_other;
};

constexpr int TABLE_BUCKETS = 4096;
using traffic_table = ipdata* [TABLE_BUCKETS];

extern traffic_table plist;   // records still collecting traffic
extern traffic_table olist;   // records the current flush hands to the writer
extern uint32_t plistsize;
extern uint32_t olistsize;
extern volatile sig_atomic_t lck;
extern uint32_t list_lookups;
extern uint32_t list_compares;
extern statistics* packets;
extern time_t now;

// Bucket of a host pair: both addresses as held (network byte order) XORed,
// low 12 bits. Symmetric in the two addresses.
inline unsigned bucket_index(uint32_t src, uint32_t dst) { return (src ^ dst) & 0xFFFu; }

void register_packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport,
                     uint16_t dstport, int size, const char* devname, const char* user,
                     short dir);

// Empties both tables, the sizes and the search counters (records are not
// freed: the core starts with empty tables).
void traffic_table_reset();

// Frees one record with its strings.
void free_record(ipdata* record);
