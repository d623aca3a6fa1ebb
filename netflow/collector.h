// tollflow's receive loop: the UDP socket in the agent's main loop, read in
// batches (datagram_batch.h) whenever it is readable, every datagram on its
// way to the table (datagram_input.h), a full table flushed at once.
#pragma once

struct config;

// Opens the socket bound to the wildcard address and the low 16 bits of
// conf's port, with a large receive buffer, and a second one alike for
// sflowport when it is set (and another port); a failure is a fatal trace
// naming the port, and false. The start calls it before detaching, so that a
// busy port ends the command itself with status 1.
bool open_collector_socket(const config& conf);

// Watches the socket opened above in the main loop.
class accounting_core;

void main_init(accounting_core& core);

// Receives what the socket holds, in batches, until it would block or the
// round is full (signals and the tick are not kept waiting). A receive that
// fails is a fatal trace, which asks the loop for the stop.
void receive_ready();

// At the stop: what the exporters sent before it is in the socket already,
// and goes into the table (a bounded read) for the final flush. False when a
// receive failed (a fatal trace).
bool receive_left_over();

// Runs the main loop until an event asks for the stop (a stop signal, a
// fatal trace); returns the code it was asked with (stop.h).
int receive_loop();

// The size the kernel gave the receive buffer, for the logs and the tests.
int receive_buffer_size();

// The port as configured when the socket was bound (a reread keeps the
// socket), as "listening port" showed it.
int listening_port();
// The same of sflowport; 0 when no second socket was opened.
int sflow_listening_port();
