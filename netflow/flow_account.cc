#include "netflow/flow_account.h"

#include <cstring>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/record_line.h"
#include "common/traffic_table.h"

int order = 1;

namespace {

void account_record(const IPFlow5Stat& r, const config& conf, statistics& stats) {
  // Host-limit scan: every entry passed before a match counts as ignored; the
  // record goes on either way.
  for (const mon_host_struct& host : conf.hostlist) {
    if (host.ipaddr == r.srcaddr || host.ipaddr == r.dstaddr) break;
    ++stats.ignored;
  }

  const bool src_served = onnetlist(r.srcaddr, conf.segment) != 0;
  if (!src_served && onnetlist(r.dstaddr, conf.segment) == 0) return;
  const short direction = src_served ? 1 : 0;

  if ((r.srcaddr & conf.ignoremask) == (r.dstaddr & conf.ignoremask)) {
    ++stats.local;
    return;
  }

  if ((onnetlist(r.srcaddr, conf.ignorenet) || onnetlist(r.dstaddr, conf.ignorenet)) &&
      !onnetlist(r.srcaddr, conf.dontignore) && !onnetlist(r.dstaddr, conf.dontignore)) {
    if (debug_level & DBG_IGN) {
      // intoa has one static buffer: keep the source's text before the second call.
      char src_text[18];
      std::strcpy(src_text, intoa(r.srcaddr));
      DBG(DBG_IGN, "netignored: %s -> %s\n", src_text, intoa(r.dstaddr));
    }
    ++stats.netignored;
    return;
  }

  ++stats.ip;
  switch (r.prot) {
    case 17: ++stats.ip_udp; break;
    case 6: ++stats.ip_tcp; break;
    case 1: ++stats.ip_icmp; break;
    default: ++stats.ip_other; break;
  }

  char ifname[NUMBER_TEXT_SIZE];
  itoa_my(r.input, ifname);

  order = -order;
  if (order == 1)
    register_packet(r.srcaddr, r.dstaddr, r.prot, r.srcport, r.dstport, r.dOctets,
                    ifname, nullptr, direction);
}

}  // namespace

void handle_frame(const IPStat5Msg& msg) {
  if (!cfg || packets == nullptr) return;
  const int held = records_held(msg);
  for (int i = 0; i < held; ++i) account_record(msg.records[i], *cfg, *packets);
}
