// When the exporters' statistics are logged: their sequences
// (sequence_loss.h), the templates with the counts of the template-based
// formats and the datagrams of sources outside the exporter list
// (exporter_filter.h), after the tick of each flush, once a flush interval
// has passed since the last time, and at the stop. Templates past their
// lifetime are forgotten then too. After every tick the warnings that the
// datagram path noted go to the log: sources turned away, and exporters
// refused a template beyond their share (template_store.h).
#pragma once

#include <ctime>

class accounting_core;
struct config;

// After each tick of the agent clock, which now is, under conf, the record
// in force.
void exporter_stats_after_tick(time_t now, const config& conf);

// At the stop, whenever the last lines were written.
void exporter_stats_at_stop(time_t now, const config& conf);

// The datagrams of other versions not yet told (version_notice.h): after
// the tick once a minute, and at the stop.
void report_unsupported_versions();

// The warnings noted since the last tick, at LOG_WARNING.
void report_exporter_warnings(time_t now);

// The sampling rates learnt, into the state file when they changed since it
// was last written (after the tick and at the stop), apart from the warnings
// so that a reader of datagrams alone (the fuzz target) writes no file.
void save_sampling_rates(const config& conf);

// The lines of the templates and their formats (written only once a v9 or
// IPFIX datagram came, so a v5 collector's log stays as it was), and the
// datagrams of other versions when there were any.
void log_template_stats();

// The metrics file's part of the collector: the records each exporter's
// datagrams announced and those its sequence numbers show as missing, and
// the port of the record in force in every sample's labels. Installed at
// start.
void install_exporter_metrics(accounting_core& core);
