#include "capture/conntrack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "capture/masq.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"

namespace {

// Room for bursts of events between two reads of the socket; an overflow
// loses events, and the cache is then read afresh from a dump.
constexpr int EVENT_BUFFER_BYTES = 4 << 20;

struct handle_closer {
  void operator()(nfct_handle* h) const { nfct_close(h); }
};
using conntrack_handle = std::unique_ptr<nfct_handle, handle_closer>;

// Until the agent chooses at start (and for a capture file read with -r),
// the masquerade table is looked into, as on the kernel it was made for.
nat_source source = nat_source::masquerade_table;
uint32_t external = 0;
conntrack_handle events;
// Said once per start of the source: a full cache bills new connections to
// the external address until mappings end.
bool said_full = false;

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

// Applies one tracked connection, from the dump or an event, to the cache.
void apply(nf_conntrack_msg_type type, const nf_conntrack* ct) {
  if (nfct_get_attr_u8(ct, ATTR_L3PROTO) != AF_INET) return;
  const uint8_t proto = nfct_get_attr_u8(ct, ATTR_L4PROTO);
  uint16_t orig_port = 0, repl_src_port = 0, repl_dst_port = 0;
  if (proto == PROTO_TCP || proto == PROTO_UDP) {
    orig_port = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
    repl_src_port = ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC));
    repl_dst_port = ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_DST));
  } else if (proto == PROTO_ICMP) {
    // The library gives the echo id of the original direction only; the
    // kernel keeps it across the translation unless two inside hosts use the
    // same id towards the same remote host at the same time.
    orig_port = repl_dst_port = ntohs(nfct_get_attr_u16(ct, ATTR_ICMP_ID));
  } else {
    return;
  }
  nat_key key;
  nat_inside inside;
  if (!nat_mapping_of(proto, nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC), orig_port,
                      nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC), repl_src_port,
                      nfct_get_attr_u32(ct, ATTR_REPL_IPV4_DST), repl_dst_port, external, &key,
                      &inside))
    return;
  if (type == NFCT_T_DESTROY)
    nat_mappings().erase(key);
  else if (!nat_mappings().insert(key, inside) && !said_full) {
    said_full = true;
    sys_log(LOG_WARNING,
            "masquerade: the cache holds %zu mappings and is full; new connections stay with "
            "serverextip until some end\n",
            nat_mappings().size());
  }
}

int on_conntrack(nf_conntrack_msg_type type, nf_conntrack* ct, void*) {
  apply(type, ct);
  return NFCT_CB_CONTINUE;
}

// Reads the whole table into the cache; false when it cannot be read.
bool dump_table() {
  conntrack_handle h(nfct_open(CONNTRACK, 0));
  if (!h) return false;
  nfct_callback_register(h.get(), NFCT_T_ALL, on_conntrack, nullptr);
  uint32_t family = AF_INET;
  return nfct_query(h.get(), NFCT_Q_DUMP, &family) == 0;
}

bool open_events() {
  conntrack_handle h(nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_DESTROY));
  if (!h) return false;
  const int fd = nfct_fd(h.get());
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int size = EVENT_BUFFER_BYTES;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  nfct_callback_register(h.get(), static_cast<nf_conntrack_msg_type>(NFCT_T_NEW | NFCT_T_DESTROY),
                         on_conntrack, nullptr);
  events = std::move(h);
  return true;
}

}  // namespace

nat_cache& nat_mappings() {
  static nat_cache cache;
  return cache;
}

bool nat_mapping_of(uint8_t proto, uint32_t orig_src, uint16_t orig_src_port, uint32_t repl_src,
                    uint16_t repl_src_port, uint32_t repl_dst, uint16_t repl_dst_port,
                    uint32_t masqif, nat_key* key, nat_inside* inside) {
  if (repl_dst != masqif || orig_src == masqif) return false;
  key->proto = proto;
  key->remote = repl_src;
  key->remote_port = proto == PROTO_ICMP ? 0 : repl_src_port;
  key->external_port = repl_dst_port;
  inside->addr = orig_src;
  inside->port = orig_src_port;
  return true;
}

nat_source start_nat_source(uint32_t masqif) {
  if (events) {
    main_loop().unwatch_fd(nfct_fd(events.get()));
    events.reset();
    nat_mappings().clear();
  }
  source = nat_source::none;
  external = masqif;
  said_full = false;
  if (masqif == 0) return source;
  if (access(masq_table_path, R_OK) == 0) {
    source = nat_source::masquerade_table;
    DBG(DBG_MISC, "masquerade: reading %s\n", masq_table_path);
    return source;
  }
  // The events are subscribed to before the dump, so that no connection
  // made in between is missed.
  if (!open_events() || !dump_table()) {
    sys_log(LOG_WARNING,
            "masquerade: neither %s nor connection tracking can be read (%m); traffic of "
            "serverextip stays with it\n",
            masq_table_path);
    events.reset();
    nat_mappings().clear();
    return source;
  }
  source = nat_source::conntrack;
  main_loop().watch_fd(nfct_fd(events.get()), read_nat_events);
  DBG(DBG_MISC, "masquerade: connection tracking, %zu mappings\n", nat_mappings().size());
  return source;
}

nat_source current_nat_source() { return source; }

void log_nat_so_far() {
  if (source != nat_source::conntrack) return;
  DBG(DBG_STATS, "masquerade: %zu mappings held, %llu refused with the cache full\n",
      nat_mappings().size(), static_cast<unsigned long long>(nat_mappings().refused()));
}

void choose_nat_source(nat_source chosen) { source = chosen; }

void read_nat_events() {
  if (!events) return;
  if (nfct_catch(events.get()) == -1 && errno == ENOBUFS) {
    // Events were lost: what the cache holds may be stale.
    nat_mappings().clear();
    if (!dump_table()) sys_log(LOG_WARNING, "masquerade: connection tracking dump failed: %m\n");
  }
}

void remap_nat(traffic_key& key, uint32_t masqif, uint16_t icmp_id) {
  if (source == nat_source::masquerade_table) {
    remap_masquerade(key, masqif);
    return;
  }
  if (source != nat_source::conntrack || masqif == 0) return;
  const bool icmp = key.proto == PROTO_ICMP;
  if (!icmp && key.proto != PROTO_TCP && key.proto != PROTO_UDP) return;
  if (key.src == masqif) {
    const nat_key k{key.dst, icmp ? uint16_t{0} : key.dstport, icmp ? icmp_id : key.srcport,
                    key.proto};
    if (const nat_inside* in = nat_mappings().find(k)) {
      key.src = in->addr;
      if (!icmp) key.srcport = in->port;
    }
  }
  if (key.dst == masqif) {
    const nat_key k{key.src, icmp ? uint16_t{0} : key.srcport, icmp ? icmp_id : key.dstport,
                    key.proto};
    if (const nat_inside* in = nat_mappings().find(k)) {
      key.dst = in->addr;
      if (!icmp) key.dstport = in->port;
    }
  }
}
