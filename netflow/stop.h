// How tollflow ends once it runs, after its loop has returned: the stop on
// SIGINT or SIGTERM, and the end after a fatal trace, both of which write
// what was counted first.
#pragma once

// The stop asked for with status (the loop's stop code). 0, SIGINT or
// SIGTERM: reads what the socket still holds, logs the exporters' sequence
// statistics and runs the final flush; a receive that fails meanwhile is a
// fatal trace, and the stop goes on as after one. Otherwise (a fatal trace):
// the records counted are written. Returns the status the program ends
// with.
class accounting_core;

int stop_collector(accounting_core& core, int status);
