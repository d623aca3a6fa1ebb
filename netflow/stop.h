// How tollflow ends once it runs: the stop on SIGINT or SIGTERM, and the
// exit of a fatal trace, both of which write what was counted first.
#pragma once

// Reads what the socket still holds, logs the exporters' sequence
// statistics, runs the final flush and exits with status 0.
[[noreturn]] void stop_collector();

// The fatal trace's exit (trace_fatal): the records counted are written
// first, then the program exits with status.
void fatal_exit(int status);
