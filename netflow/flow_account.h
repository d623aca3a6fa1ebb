// Accounting of flow records: the ignore rules of the configuration applied
// to each record of a converted datagram, the statistics counters, and
// register_packet with the flow's byte total for every second record that
// passes them. The device name is the exporter's input interface number.
#pragma once

#include "netflow/netflow_v5.h"

// The alternation flag: flips for every record that passes the rules; only
// records that turn it to 1 are registered. Starts at 1 and lives as long as
// the process, across datagrams and configuration rereads.
extern int order;

// Accounts the records the datagram holds, with the current cfg and the
// statistics record packets (both must exist). Allocates nothing itself.
void handle_frame(const IPStat5Msg& msg);
