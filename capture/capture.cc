#include "capture/capture.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <memory>

#include "capture/frame.h"
#include "capture/tolleth.h"
#include "common/config.h"
#include "common/debug_log.h"
#include "common/event_loop.h"
#include "common/flush.h"
#include "common/traffic_table.h"

pcap_t* pcap = nullptr;  // owned here: init_capture opens, exit_capture closes
char errbuff[PCAP_ERRBUF_SIZE] = "";
bool capture_file_complete = true;

namespace {

// Frames of a capture file read between two looks at the signals.
constexpr int OFFLINE_SIGNAL_INTERVAL = 1024;
// How long the reader of a capture file waits for a writer or dump child
// before it lets capture time go on.
constexpr int CHILD_WAIT_MS = 60000;
constexpr int CHILD_WAIT_STEP_MS = 100;
constexpr size_t FILE_BUFFER_BYTES = 1 << 20;

int capture_fd = -1;
// A capture file is read once: reopening it (a configuration reread)
// would count its frames again, so its handle is set aside and taken up
// again where it stopped.
pcap_t* parked_file = nullptr;
bool clock_started = false;

const char* capture_device() { return cfg->promisc.front().name.c_str(); }

void on_capture_readable() {
  if (pcap == nullptr) return;
  if (pcap_dispatch(pcap, -1, do_packet, nullptr) == -1) {
    const char* reason = pcap_geterr(pcap);
    sys_log(LOG_ERR, "pcap_dispatch: %s\n", reason);
    DBG(DBG_ERROR, "pcap_dispatch: %s\n", reason);
  }
}

struct pcap_closer {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using pcap_handle = std::unique_ptr<pcap_t, pcap_closer>;

// The device in promiscuous mode; null with the reason in errbuff.
pcap_handle open_live(const char* device) {
  pcap_handle p(pcap_create(device, errbuff));
  if (!p) return nullptr;
  pcap_set_snaplen(p.get(), CAPTURE_SNAPLEN);
  pcap_set_promisc(p.get(), 1);
  pcap_set_timeout(p.get(), CAPTURE_TIMEOUT_MS);
  pcap_set_buffer_size(p.get(), CAPTURE_BUFFER_BYTES);
  if (int status = pcap_activate(p.get()); status < 0) {
    const char* reason = pcap_geterr(p.get());
    if (reason == nullptr || reason[0] == '\0') reason = pcap_statustostr(status);
    std::snprintf(errbuff, sizeof errbuff, "%s", reason);
    return nullptr;
  }
  // The loop waits on the descriptor; a read must never block it.
  if (pcap_setnonblock(p.get(), 1, errbuff) != 0) return nullptr;
  if (pcap_get_selectable_fd(p.get()) < 0) {
    std::snprintf(errbuff, sizeof errbuff, "%s: no descriptor to wait on", device);
    return nullptr;
  }
  return p;
}

// A capture file ("-": standard input); null with the reason in errbuff.
pcap_handle open_file(const char* file) {
  const bool from_stdin = std::strcmp(file, "-") == 0;
  FILE* stream = from_stdin ? stdin : std::fopen(file, "rb");
  if (stream == nullptr) {
    std::snprintf(errbuff, sizeof errbuff, "%s: %s", file, std::strerror(errno));
    return nullptr;
  }
  // One read for many frames rather than one for every few.
  std::setvbuf(stream, nullptr, _IOFBF, FILE_BUFFER_BYTES);
  pcap_handle p(pcap_fopen_offline(stream, errbuff));  // closes the stream from now on
  if (!p) {
    if (!from_stdin) std::fclose(stream);
    return nullptr;
  }
  // The decoder reads every frame as Ethernet II; frames of another link
  // layer would all be miscounted as not IPv4.
  if (const int link = pcap_datalink(p.get()); link != DLT_EN10MB) {
    const char* name = pcap_datalink_val_to_name(link);
    std::snprintf(errbuff, sizeof errbuff, "%s: link type %s is not Ethernet", file,
                  name != nullptr ? name : "unknown");
    return nullptr;
  }
  return p;
}

// Capture time stands still while a writer or dump child works, so a run
// over a file flushes as if the children were instant: the same file gives
// the same records however fast the machine is.
void wait_for_children() {
  for (int waited = 0; (writing || dumping) && waited < CHILD_WAIT_MS; waited += CHILD_WAIT_STEP_MS)
    main_loop().run_once(CHILD_WAIT_STEP_MS);
}

// A full table is flushed at once in capture time too. Like a tick, the
// early flush first waits for the children of the flush before, so the
// same file gives the same records however fast the machine is; the check
// comes after every frame, so a child that outlasts the wait is waited for
// only once while the table stays full.
bool child_outlasted_wait = false;

void flush_full_table_offline() {
  if (!child_outlasted_wait) {
    wait_for_children();
    child_outlasted_wait = writing || dumping;
  }
  flush_if_full();
  if (!table_full) child_outlasted_wait = false;
}

// The ticks one gap of capture time can need: enough for every record to
// go idle and reach a flush. Beyond that, more ticks would flush nothing.
time_t gap_ticks() {
  long span = 2L * std::max(cfg->flush, 1) + std::max(cfg->fdelay, 0) + 2;
  return static_cast<time_t>(std::min(span, 10L * 24 * 3600));
}

[[noreturn]] void read_file_loop() {
  for (;;) {
    main_loop().drain_signals();
    for (int i = 0; i < OFFLINE_SIGNAL_INTERVAL; ++i) {
      struct pcap_pkthdr* h;
      const u_char* data;
      int status = pcap_next_ex(pcap, &h, &data);
      if (status == 1) {
        offline_clock_advance(h->ts.tv_sec);
        handle_frame(data, h->caplen);
        if (table_full) flush_full_table_offline();
        continue;
      }
      if (status == PCAP_ERROR_BREAK) {
        DBG(DBG_STATE, "end of capture file %s\n", offline_file);
      } else {
        sys_log(LOG_ERR, "error reading capture file %s: %s\n", offline_file, pcap_geterr(pcap));
        DBG(DBG_ERROR, "error reading capture file %s: %s\n", offline_file, pcap_geterr(pcap));
        capture_file_complete = false;
      }
      daemon_stop(0);
    }
  }
}

}  // namespace

void do_packet(u_char*, const struct pcap_pkthdr* h, const u_char* p) { handle_frame(p, h->caplen); }

int check_capture_device() {
  if (cfg && !cfg->promisc.empty()) return 0;
  sys_log(LOG_ERR, "no capture device configured (no \"device\" line in %s)\n",
          fname != nullptr ? fname : "the configuration");
  return 1;
}

void init_capture() {
  pcap = nullptr;
  errbuff[0] = '\0';
  if (check_capture_device() != 0) daemon_stop(0);
  const char* device = capture_device();
  if (offline_file != nullptr) {
    if (parked_file != nullptr) {
      pcap = parked_file;
      parked_file = nullptr;
      return;
    }
    pcap_handle file = open_file(offline_file);
    if (!file) {
      capture_file_complete = false;
      sys_log(LOG_ERR, "can't pcap_open_offline: %s\n", errbuff);
      daemon_stop(0);
    }
    pcap = file.release();
    offline_clock = true;
    DBG(DBG_MISC, "reading frames of %s for %s\n", offline_file, device);
    return;
  }
  pcap_handle live = open_live(device);
  if (!live) {
    sys_log(LOG_ERR, "can't pcap_open_live: %s\n", errbuff);
    daemon_stop(0);
  }
  pcap = live.release();
  capture_fd = pcap_get_selectable_fd(pcap);
  main_loop().watch_fd(capture_fd, on_capture_readable);
  DBG(DBG_MISC, "%s set to promiscous mode\n", device);
}

void exit_capture() {
  if (pcap == nullptr) return;
  if (offline_file != nullptr) {
    parked_file = pcap;
    pcap = nullptr;
    return;
  }
  struct pcap_stat stats {};
  if (pcap_stats(pcap, &stats) == 0)
    DBG(DBG_STATS, "capture: %u frames received, %u dropped by the kernel, %u by the interface\n",
        stats.ps_recv, stats.ps_drop, stats.ps_ifdrop);
  main_loop().unwatch_fd(capture_fd);
  capture_fd = -1;
  pcap_close(pcap);
  pcap = nullptr;
}

void offline_clock_advance(time_t frame_time) {
  if (!clock_started) {
    clock_started = true;
    now = frame_time;
    return;
  }
  time_t ticks = 0;
  const time_t limit = gap_ticks();
  while (now < frame_time) {
    if (++ticks > limit && now < frame_time - 1) now = frame_time - 1;
    wait_for_children();
    const time_t before = now;
    alarm_handler(SIGALRM);
    // The tick advances the clock; should it not, this loop still ends.
    if (now <= before) now = before + 1;
  }
}

void packet_loop() {
  if (offline_file != nullptr) read_file_loop();
  while (running) {
    main_loop().run_once(CAPTURE_TIMEOUT_MS);
    // After the frames of one read, a reaped writer or resumed writing.
    flush_if_full();
  }
}
