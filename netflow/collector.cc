#include "netflow/collector.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/sys/daemon.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"
#include "common/table/traffic_table.h"
#include "netflow/batch_lookahead.h"
#include "netflow/datagram_batch.h"
#include "netflow/datagram_input.h"
#include "netflow/exporter_filter.h"
#include "netflow/trace_log.h"
#include "netflow/udp_socket.h"

namespace {

// A burst of exports from several routers must fit while a flush forks its
// children; as root the agent may go past net.core.rmem_max.
constexpr int RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;

// Batches per wake-up before the loop looks at its signals again.
constexpr int BATCHES_PER_ROUND = 32;
// The nap after a round that emptied the socket (receive_ready).
constexpr long NAP_NANOSECONDS = 200 * 1000;
// Rounds the stop reads at most.
constexpr int ROUNDS_AT_STOP = 64;

udp_socket sock;
int bound_port = 0;
// The agent's core, which main_init hands over: the datagrams go into its
// table.
accounting_core* collector_core = nullptr;
// The sFlow port's socket, when sflowport is set; it reads every format
// the first one does.
udp_socket sflow_sock;
int sflow_bound_port = 0;

// A batch is taken datagram by datagram, in the order received, each one
// whole (and a full table flushed) before the next; the look-ahead has the
// table load what the next ones will need meanwhile. Datagrams of sources
// outside the exporter list are counted and go no further: not even the
// look-ahead reads them.
void take_batch(const received_datagram* datagrams, unsigned count) {
  record_table& table = collector_core->table;
  const config& conf = collector_core->conf();
  const std::vector<ipv6_network>& exporters = conf.exporters;
  static received_datagram admitted[BATCH];
  if (!exporters.empty()) {
    unsigned kept = 0;
    for (unsigned i = 0; i < count; ++i)
      if (flow_exporters.admits(datagrams[i].sender, exporters, table.now)) admitted[kept++] = datagrams[i];
    if (kept == 0) return;
    datagrams = admitted;
    count = kept;
  }
  lookahead_start(table, datagrams, count);
  for (unsigned i = 0; i < count; ++i) {
    lookahead_before(table, datagrams, count, i);
    process_datagram(table, conf, datagrams[i].data, datagrams[i].length, datagrams[i].sender);
    flush_if_full(*collector_core);
  }
}

// One round of batches from fd; a receive that fails is a fatal trace.
batch_result receive_round(int fd) {
  batch_result result = receive_batches(fd, BATCHES_PER_ROUND, take_batch);
  if (result == batch_result::failed)
    trace_log(0, "main", "can't read from socket - %d (%s)", errno, strerror(errno));
  return result;
}

}  // namespace

int receive_buffer_size() { return sock.receive_buffer_size(); }

int listening_port() { return bound_port; }

namespace {

// Opens the configured port into out; false, after the fatal trace, when it
// cannot be had.
bool open_port(int configured, udp_socket& out) {
  const unsigned port = static_cast<unsigned>(configured) & 0xFFFFu;
  bound_socket bound = bind_udp(static_cast<uint16_t>(port), RECEIVE_BUFFER_BYTES);
  if (bound.failed == bound_socket::call::socket) {
    trace_log(0, "main", "can't create socket - %d (%s)", bound.error, strerror(bound.error));
    return false;
  }
  if (bound.failed == bound_socket::call::bind) {
    trace_log(0, "main", "can't bind socket to port %u - %d (%s)", port, bound.error, strerror(bound.error));
    return false;
  }
  out = std::move(bound.socket);
  return true;
}

// As receive_ready, for the sFlow port.
void sflow_ready() {
  if (receive_round(sflow_sock.fd()) == batch_result::drained) {
    const timespec nap{0, NAP_NANOSECONDS};
    nanosleep(&nap, nullptr);
  }
}

}  // namespace

bool open_collector_socket(const config& conf) {
  if (!open_port(conf.port, sock)) return false;
  bound_port = conf.port;
  // The same port twice is one socket: sFlow is read on it anyway.
  if (conf.sflowport != 0 && (conf.sflowport & 0xFFFF) != (conf.port & 0xFFFF)) {
    if (!open_port(conf.sflowport, sflow_sock)) return false;
    sflow_bound_port = conf.sflowport;
  }
  return true;
}

void main_init(accounting_core& core) {
  collector_core = &core;
  DBG(DBG_SYS, "receive buffer %d bytes\n", receive_buffer_size());
  main_loop().watch_fd(sock.fd(), receive_ready);
  if (sflow_sock) main_loop().watch_fd(sflow_sock.fd(), sflow_ready);
}

int sflow_listening_port() { return sflow_bound_port; }

void receive_ready() {
  // Exports that wake the agent every few datagrams cost more in waking up
  // than in counting: after a round that emptied the socket the agent naps
  // a moment, so that the next wake-up finds a batch waiting. What arrives
  // meanwhile, even at the highest rates, fills a small part of the buffer.
  if (receive_round(sock.fd()) == batch_result::drained) {
    const timespec nap{0, NAP_NANOSECONDS};
    nanosleep(&nap, nullptr);
  }
}

bool receive_left_over() {
  for (const udp_socket* s : {&sock, &sflow_sock}) {
    if (!*s) continue;
    batch_result result = batch_result::more;
    for (int i = 0; i < ROUNDS_AT_STOP && result == batch_result::more; ++i) result = receive_round(s->fd());
    if (result == batch_result::failed) return false;
  }
  return true;
}

// A table full while the writer was at work is flushed once it is reaped.
int receive_loop() {
  return daemon_run(main_loop(), -1, [] { flush_if_full(*collector_core); });
}
