// When the exporters' sequence statistics (sequence_loss.h) are logged:
// after the tick of each flush, once a flush interval has passed since the
// last time, and at the stop.
#pragma once

// After each tick of the agent clock.
void exporter_stats_after_tick();

// At the stop, whenever the last lines were written.
void exporter_stats_at_stop();

// The metrics file's part of the collector: the records each exporter's
// datagrams announced and those its sequence numbers show as missing, and
// the port in every sample's labels. Installed at start.
void install_exporter_metrics();
