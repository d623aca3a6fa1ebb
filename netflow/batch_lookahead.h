// The look-ahead over a batch of received datagrams: while one datagram's
// records go into the table, the table is told what the next two will look
// up (traffic_table.h's hints), so that their index entries and records are
// in cache when their turn comes. Read straight from the received bytes of
// version 5 datagrams, before any rule has judged them; a datagram of
// another version or too short for a record gets no hint, and none is made
// while the table is small enough for the cache (traffic_table.h). Hints
// change nothing the agent counts or writes.
#pragma once

#include "netflow/datagram_batch.h"

// Once a batch of count datagrams is received, before any is taken.
class record_table;

void lookahead_start(const record_table& table, const received_datagram* datagrams, unsigned count);
// Before datagrams[i] is taken, for every i from 0.
void lookahead_before(const record_table& table, const received_datagram* datagrams, unsigned count, unsigned i);
