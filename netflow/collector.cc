#include "netflow/collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/event_loop.h"
#include "common/flush.h"
#include "common/pidfile.h"
#include "common/traffic_table.h"
#include "common/children.h"
#include "netflow/flow_account.h"
#include "netflow/netflow_v5.h"
#include "netflow/sequence_loss.h"
#include "netflow/trace_log.h"

char conf_file[CONF_FILE_SIZE] = "/etc/billing.conf";
char pid_file[CONF_FILE_SIZE] = "/var/tmp/tollflow.pid";
int sock = -1;
volatile sig_atomic_t flag_exit = 0;
volatile sig_atomic_t flag_restart = 0;

namespace {

// A burst of exports from several routers must fit while a flush forks its
// children; as root the agent may go past net.core.rmem_max.
constexpr int RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;

// Datagrams taken per system call, and batches per wake-up before the loop
// looks at its signals again.
constexpr unsigned BATCH = 64;
constexpr int BATCHES_PER_ROUND = 32;

unsigned char buffers[BATCH][FLOW5_BUFFER_SIZE];
sockaddr_in senders[BATCH];
iovec vectors[BATCH];
mmsghdr headers[BATCH];
IPStat5Msg msg;

// The next flush's statistics get the sequence lines beside them.
time_t next_sequence_stats = 0;

bool receive_batches(int rounds);

[[noreturn]] void stop() {
  // What the exporters sent before the stop is in the socket already: it is
  // counted, not dropped, and goes out with the final flush.
  if (sock >= 0)
    for (int i = 0; i < 64 && !receive_batches(BATCHES_PER_ROUND); ++i) {
    }
  flow_sequences.log_stats();
  DBG(DBG_STATE, "final flush\n");
  write_log_final();
  exit(0);
}

// A fatal trace after the start still writes what was counted.
void fatal_exit(int status) {
  if (packets != nullptr && plistsize != 0) write_log_final();
  exit(status);
}

void sig_handler(int sig) {
  switch (sig) {
    case SIGHUP: flag_restart = 1; break;
    case SIGINT:
    case SIGTERM: flag_exit = 1; break;
    case SIGALRM:
      alarm_handler(sig);
      if (now >= next_sequence_stats && cfg) {
        flow_sequences.log_stats();
        next_sequence_stats = now + cfg->flush;
      }
      break;
    case SIGCHLD: child_finished(sig); break;
    default: break;
  }
  sig_handle();
}

}  // namespace

int detach() {
  if (getppid() == 1) return 0;
  close(0);
  close(1);
  close(2);
  // Keep 0, 1 and 2 taken: the socket or a log must never become standard
  // output or error of the library or a child.
  int null = open("/dev/null", O_RDWR);
  if (null == 0) {
    dup2(0, 1);
    dup2(0, 2);
  }
  pid_t pid = fork();
  if (pid < 0) {
    sys_log(LOG_ERR, "couldn't fork: %m\n");
    return 1;
  }
  if (pid > 0) exit(0);
  return 0;
}

void install_signals() {
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGIO, SIGPIPE, SIGUSR1, SIGUSR2})
    main_loop().on_signal(sig, sig_handler);
  for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_IGN);
  trace_fatal = fatal_exit;
}

bool open_debug_log() { return dbg_file.open(cfg->debugname.c_str()); }

int receive_buffer_size() {
  int size = 0;
  socklen_t len = sizeof size;
  if (sock < 0 || getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

void main_init() {
  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) __trace(0, "main", "can't create socket - %d (%s)", errno, strerror(errno));
  int want = RECEIVE_BUFFER_BYTES;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned>(cfg->port) & 0xFFFFu));
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    __trace(0, "main", "can't bind socket - %d (%s)", errno, strerror(errno));
  DBG(DBG_SYS, "receive buffer %d bytes\n", receive_buffer_size());

  for (unsigned i = 0; i < BATCH; ++i) {
    vectors[i] = {buffers[i], FLOW5_BUFFER_SIZE};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  main_loop().watch_fd(sock, receive_ready);
}

void write_pid() {
  char text[24];
  snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  switch (pidfile_write(pid_file, text)) {
    case pidfile_write_result::written: return;
    case pidfile_write_result::symlink: errno = ELOOP; break;
    case pidfile_write_result::not_ours: errno = EPERM; break;
    case pidfile_write_result::failed: break;
  }
  // A planted link or someone else's file is refused like any file that
  // cannot be written: the agent goes on without it.
  __trace(2, "main", "can't write pid file `%s' - %d (%s)", pid_file, errno, strerror(errno));
}

void process_datagram(const unsigned char* data, size_t length, uint32_t addr) {
  if (!convert_packet(data, length, msg)) return;
  flow_sequences.note(addr, msg.header);
  handle_frame(msg);
}

namespace {

// True once the socket has nothing more to give.
bool receive_batches(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (unsigned i = 0; i < BATCH; ++i) {
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    int n = recvmmsg(sock, headers, BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      __trace(0, "main", "can't read from socket - %d (%s)", errno, strerror(errno));
      return true;
    }
    for (int i = 0; i < n; ++i) {
      process_datagram(buffers[i], headers[i].msg_len, senders[i].sin_addr.s_addr);
      flush_if_full();
    }
    if (static_cast<unsigned>(n) < BATCH) return true;
  }
  return false;
}

}  // namespace

void receive_ready() { receive_batches(BATCHES_PER_ROUND); }

void sig_handle() {
  if (flag_exit) stop();
  if (flag_restart) {
    config_ptr fresh = read_config(conf_file, reader_flavor::tollflow);
    if (fresh)
      cfg = std::move(fresh);
    else
      __trace(1, "main", "error reading config file `%s', keeping the previous configuration",
              conf_file);
    flag_restart = 0;
  }
}

void receive_loop() {
  for (;;) {
    main_loop().run_once(-1);
    // A table full while the writer was at work is flushed once it is reaped.
    flush_if_full();
  }
}
