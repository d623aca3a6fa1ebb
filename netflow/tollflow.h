// The map of tollflow: what each of its files offers.
//
// trace_log.*      the trace log (__trace, add_to_log, the fatal exit)
// netflow_v5.*     the version-5 datagram layout and convert_packet (pure)
// flow_account.*   handle_frame: the ignore rules, counters, alternation
// sequence_loss.*  records that exporters' sequence numbers show as lost
// options.*        get_opt, the usage text, the configuration path
// collector.*      the socket, the receive batches, signals, start and stop
// main.cc          the start-up sequence
#pragma once
