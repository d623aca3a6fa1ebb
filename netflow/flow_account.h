// Accounting of flow records: each flow record of a v5, v9 or IPFIX
// datagram, as its reader hands it on, becomes a key (the flow's
// byte total as its size) that the accounting rules of the core judge; the
// records they let through go to register_packet, with the exporter's input
// interface number as the device name. The three formats take one road.
#pragma once

#include "common/table/rules.h"
#include "netflow/flow_record.h"
#include "netflow/sflow_v5.h"
#include "netflow/template_formats.h"

// The device of an exporter's input interface number: its name is the
// number in decimal. Makes the name only for a number not seen lately.
uint32_t input_device(uint64_t input);

// tollflow's rules: the alternation takes its turn only at a record that
// passed every rule, across datagrams and configuration rereads.
extern accounting_rules flow_rules;

// sFlow's rules: the same ladder with no alternation, for a sample stands
// for rate packets and is sent once.
extern accounting_rules sample_rules;

// A byte count times a sampling rate, held at the largest count rather than
// wrapped.
inline uint64_t scaled(uint64_t bytes, uint64_t rate) {
  uint64_t product;
  return __builtin_mul_overflow(bytes, rate, &product) ? UINT64_MAX : product;
}

// Accounts the packet of one sFlow flow sample (family 4 or 6), its size
// times the sample's rate (a rate of 0 as 1), under sample_rules, with the
// sample's input interface as the device. Allocates nothing itself.
void account_sample(record_table& table, const config& conf, const sflow_sample& sample);

// Accounts one IPv6 flow record, as a flow decoder reads it (the flow's byte
// total as size), received on the exporter's input interface input: the
// rules' IPv6 alternation, then register_packet6 with the interface number
// as the device name. Without an IPv6 served network in conf the rules
// serve none of it. Allocates nothing itself.
void account_flow6(record_table& table, const traffic_key6& key, uint32_t input, const config& conf, statistics& stats);

// Accounts one decoded flow record into table, under conf and with the
// table's statistics, its bytes times rate (its
// exporter's sampling, when it is scaled); an IPv6 record through
// account_flow6, with the IPv6 networks and the IPv6 alternation. Allocates
// nothing itself.
void account_flow(record_table& table, const config& conf, const flow_record& record, uint64_t rate = 1);
