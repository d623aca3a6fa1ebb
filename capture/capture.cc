#include "capture/capture.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/conntrack.h"
#include "capture/frame.h"
#include "capture/handover.h"
#include "capture/kernel_counts.h"
#include "common/flush/core_metrics.h"
#include "capture/tolleth.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"
#include "common/table/traffic_table.h"
#include "common/base/unique_file.h"

const char* capture_library_version() { return pcap_lib_version(); }

namespace {

// Frames of a capture file read between two looks at the signals.
constexpr int OFFLINE_SIGNAL_INTERVAL = 1024;
// How long the reader of a capture file waits for a writer or dump child
// before it lets capture time go on.
constexpr int CHILD_WAIT_MS = 60000;
constexpr size_t FILE_BUFFER_BYTES = 1 << 20;

// Frames of one read in the loop: under a flood the buffer is never empty,
// and the loop must still get to its signals.
constexpr int LOOP_READ_FRAMES = 65536;
// Frames of one read while a handle is read dry, between looks at the clock.
constexpr int DRAIN_READ_FRAMES = 4096;
// The kernel hands over a partly filled block of the capture buffer after
// the read time-out at the latest; reading a handle dry gives up this long
// after the moment up to which its frames are wanted.
constexpr int DRAIN_LIMIT_MS = 2 * CAPTURE_TIMEOUT_MS;
// libpcap's counters are 32 bits wide: sampled at least this often (frames
// read), so that no counter wraps twice between two samples.
constexpr uint64_t SAMPLE_EVERY_FRAMES = uint64_t{1} << 30;

struct pcap_closer {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using pcap_handle = std::unique_ptr<pcap_t, pcap_closer>;

// The live capture and what the agent knows of it.
struct live_capture {
  pcap_handle handle;
  std::string device;
  int fd = -1;
  bool nanoseconds = false;  // the handle's time stamps, else microseconds
  frame_window window;       // the frames it counts
  uint64_t read = 0;         // frames libpcap delivered from it, counted or not
  uint64_t read_at_sample = 0;
  capture_ns latest = std::numeric_limits<capture_ns>::min();  // newest capture time read
  handle_counts counts;
};

live_capture live;
// Opened at start, before the agent detaches, and taken up by the first
// init_capture: a device that cannot be opened ends the start where it was
// typed, and the handle opened as root is kept after the agent left root.
pcap_handle opened_at_start;
kernel_counts closed_counts;  // of every live handle closed so far
bool had_live = false;

// A capture file is read once: reopening it (a configuration reread)
// would count its frames again, so its handle stays open, set aside while
// the capture is closed, and is taken up again where it stopped.
pcap_handle capture_file;
bool clock_started = false;

// The handle read now: the live capture's, or the capture file's; null
// while the capture is closed.
pcap_t* reading = nullptr;

const char* capture_device(const config& conf) { return conf.promisc.front().name.c_str(); }

capture_ns clock_now() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<capture_ns>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long long elapsed_ms(capture_ns from, capture_ns to) { return static_cast<long long>((to - from) / NS_PER_MS); }

u_char* user_of(live_capture& c) { return reinterpret_cast<u_char*>(&c); }

void log_dispatch_error(pcap_t* p) {
  const char* reason = pcap_geterr(p);
  sys_log(LOG_ERR, "pcap_dispatch: %s\n", reason);
  DBG(DBG_ERROR, "pcap_dispatch: %s\n", reason);
}

// Adds what the kernel counted for the handle since the last sample.
bool sample(live_capture& c) {
  struct pcap_stat stats {};
  c.read_at_sample = c.read;
  if (pcap_stats(c.handle.get(), &stats) != 0) return false;
  c.counts.sample(stats.ps_recv, stats.ps_drop, stats.ps_ifdrop);
  return true;
}

// Frames the kernel has put into the handle's buffer and libpcap has not
// delivered yet; -1 when the kernel does not say.
long long held_by_kernel(live_capture& c) {
  if (!sample(c)) return -1;
  const uint64_t buffered = c.counts.buffered();
  return buffered > c.read ? static_cast<long long>(buffered - c.read) : 0;
}

// The frames of one read from the live capture wait in a ring, as those of
// a capture file do, so that the cache misses of their lookups overlap
// (the kernel's buffer streams through the caches and pushes even a small
// table out of them);
// every read finishes it before it returns, so the table is looked at (the
// early flush after a read, a tick, a hand-over, the stop) only with every
// frame read so far registered, as without the ring. The early flush comes
// after the read, not after a frame.
void no_flush_within_a_read(record_table&) {}

// The core whose table the frames go to, the agent's own, from
// init_capture on, and the two roads of frames into it.
accounting_core* frames_core = nullptr;
record_table* frames_table = nullptr;
std::optional<frame_batch> live_batch;
std::optional<frame_batch> offline_batch;

// Reads up to max_frames frames of the live capture; libpcap's count, or -1.
int read_live(int max_frames) {
  const int got = pcap_dispatch(live.handle.get(), max_frames, do_packet, user_of(live));
  live_batch->finish();
  return got;
}

void on_capture_readable() {
  if (!live.handle) return;
  // The kernel reports a new connection before its first frame reaches the
  // capture: read so far, the mapping is there for that frame.
  read_nat_events();
  if (read_live(LOOP_READ_FRAMES) == -1) log_dispatch_error(live.handle.get());
  if (live.read - live.read_at_sample >= SAMPLE_EVERY_FRAMES) sample(live);
}

// Why a handle could not be had, in libpcap's words and buffer size.
struct capture_reason {
  char text[PCAP_ERRBUF_SIZE] = "";
};

// The reason begins with the device's name, so that a line about it says
// which device it was; libpcap names it in some reasons, not in all.
void name_device_in_reason(const char* device, capture_reason& why) {
  const size_t len = std::strlen(device);
  if (std::strncmp(why.text, device, len) == 0 && why.text[len] == ':') return;
  const std::string reason = why.text[0] != '\0' ? why.text : "cannot be opened";
  const std::string named = std::string(device) + ": " + reason;
  // A reason too long for the buffer loses its end, never the device.
  std::snprintf(why.text, sizeof why.text, "%.*s", static_cast<int>(sizeof why.text - 1), named.c_str());
}

// The device in promiscuous mode; null with libpcap's reason in why.
pcap_handle open_live_unnamed(const char* device, capture_reason& why) {
  pcap_handle p(pcap_create(device, why.text));
  if (!p) return nullptr;
  pcap_set_snaplen(p.get(), CAPTURE_SNAPLEN);
  pcap_set_promisc(p.get(), 1);
  pcap_set_timeout(p.get(), CAPTURE_TIMEOUT_MS);
  pcap_set_buffer_size(p.get(), CAPTURE_BUFFER_BYTES);
  // Two handles on one device share out their frames by the nanosecond
  // (handover.h); a handle that cannot do it counts in microseconds.
  pcap_set_tstamp_precision(p.get(), PCAP_TSTAMP_PRECISION_NANO);
  if (int status = pcap_activate(p.get()); status < 0) {
    const char* reason = pcap_geterr(p.get());
    if (reason == nullptr || reason[0] == '\0') reason = pcap_statustostr(status);
    std::snprintf(why.text, sizeof why.text, "%s", reason);
    return nullptr;
  }
  // The kernel stamps a frame once for every handle only while some socket
  // asks for receive time stamps; otherwise each handle stamps its own copy,
  // a little apart, and two handles on one device could not share out their
  // frames exactly (handover.h).
  const int on = 1;
  setsockopt(pcap_fileno(p.get()), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // The loop waits on the descriptor; a read must never block it.
  if (pcap_setnonblock(p.get(), 1, why.text) != 0) return nullptr;
  if (pcap_get_selectable_fd(p.get()) < 0) {
    std::snprintf(why.text, sizeof why.text, "%s: no descriptor to wait on", device);
    return nullptr;
  }
  return p;
}

// The same, with the reason naming the device.
pcap_handle open_live(const char* device, capture_reason& why) {
  pcap_handle p = open_live_unnamed(device, why);
  if (!p) name_device_in_reason(device, why);
  return p;
}

// A capture file ("-": standard input); null with the reason in why.
pcap_handle open_file(const char* file, capture_reason& why) {
  const bool from_stdin = std::strcmp(file, "-") == 0;
  unique_file opened(from_stdin ? nullptr : std::fopen(file, "rb"));
  FILE* stream = from_stdin ? stdin : opened.get();
  if (stream == nullptr) {
    std::snprintf(why.text, sizeof why.text, "%s: %s", file, std::strerror(errno));
    return nullptr;
  }
  // One read for many frames rather than one for every few. The buffer is
  // the caller's: given none, glibc keeps its own of a disk block (4 KiB)
  // whatever size is asked for. The file is opened once a run, and its
  // stream lives as long as the process, so one buffer of the process's own
  // serves.
  alignas(64) static char file_buffer[FILE_BUFFER_BYTES];
  std::setvbuf(stream, file_buffer, _IOFBF, sizeof file_buffer);
  // libpcap reads every frame with two calls to fread, each of which would
  // take and release the stream's lock; only the agent's one thread ever
  // reads it.
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
  pcap_handle p(pcap_fopen_offline(stream, why.text));
  if (!p) return nullptr;
  opened.release();  // the handle closes the stream from now on
  // The decoder reads every frame as Ethernet II; frames of another link
  // layer would all be miscounted as not IPv4.
  if (const int link = pcap_datalink(p.get()); link != DLT_EN10MB) {
    const char* name = pcap_datalink_val_to_name(link);
    std::snprintf(why.text, sizeof why.text, "%s: link type %s is not Ethernet", file,
                  name != nullptr ? name : "unknown");
    return nullptr;
  }
  return p;
}

// handle becomes the live capture, counting the frames window holds.
void take_up(pcap_handle handle, std::string device, const frame_window& window) {
  live = live_capture{};
  live.fd = pcap_get_selectable_fd(handle.get());
  live.nanoseconds = pcap_get_tstamp_precision(handle.get()) == PCAP_TSTAMP_PRECISION_NANO;
  live.window = window;
  live.device = std::move(device);
  live.handle = std::move(handle);
  reading = live.handle.get();
  had_live = true;
  main_loop().watch_fd(live.fd, on_capture_readable);
  DBG(DBG_MISC, "%s set to promiscous mode\n", live.device.c_str());
}

// Closes the live capture; its counts join those of the handles before it.
void close_live() {
  if (!live.handle) return;
  sample(live);
  const kernel_counts& counts = live.counts.total();
  closed_counts += counts;
  DBG(DBG_STATS, "capture on %s closed: %llu frames received, %llu dropped by the kernel, %llu by the interface\n",
      live.device.c_str(), static_cast<unsigned long long>(counts.received),
      static_cast<unsigned long long>(counts.dropped), static_cast<unsigned long long>(counts.if_dropped));
  main_loop().unwatch_fd(live.fd);
  live.handle.reset();
  live.fd = -1;
  reading = nullptr;
}

// Reads the live capture until goal says it is done.
drain_step drain_live(const drain_goal& goal) {
  for (;;) {
    const int got = read_live(DRAIN_READ_FRAMES);
    if (got < 0) {
      log_dispatch_error(live.handle.get());
      return drain_step::deadline;
    }
    const capture_ns clock = clock_now();
    const long long held = drain_wants_held(goal, clock, got) ? held_by_kernel(live) : -1;
    const drain_step step = drain_next(goal, live.latest, clock, got, held);
    if (step == drain_step::read) continue;
    if (step != drain_step::wait) return step;
    struct pollfd ready = {live.fd, POLLIN, 0};
    poll(&ready, 1, drain_wait_ms(goal, clock));
  }
}

const char* time_limit_note(drain_step step) {
  return step == drain_step::deadline ? ", stopped at the time limit" : "";
}

// The line with each flush's statistics: the kernel's counts of every
// handle so far.
void log_capture_so_far() {
  if (!had_live) return;
  kernel_counts counts = closed_counts;
  if (live.handle) {
    sample(live);
    counts += live.counts.total();
  }
  DBG(DBG_STATS, "capture so far: %llu frames received, %llu dropped by the kernel, %llu by the interface\n",
      static_cast<unsigned long long>(counts.received), static_cast<unsigned long long>(counts.dropped),
      static_cast<unsigned long long>(counts.if_dropped));
  log_nat_so_far();
}

// The kernel's counts for the metrics file, summed as for the line above;
// a run over a capture file has none.
void capture_metrics(metrics_text& m) {
  if (!had_live) return;
  kernel_counts counts = closed_counts;
  if (live.handle) {
    sample(live);
    counts += live.counts.total();
  }
  m.counter("tollmark_capture_received_total", "Frames the kernel received for the capture, over every handle",
            counts.received);
  m.counter("tollmark_capture_kernel_dropped_total", "Frames the kernel dropped: no room in the capture buffer",
            counts.dropped);
  m.counter("tollmark_capture_interface_dropped_total", "Frames the interface dropped", counts.if_dropped);
}

std::string capture_metrics_labels() { return metric_label("device", capture_device(frames_core->conf())); }

// Capture time stands still while a writer or dump child works, so a run
// over a file flushes as if the children were instant: the same file gives
// the same records however fast the machine is.
void wait_for_children() {
  event_loop& loop = main_loop();
  const flush_state& f = frames_core->flush;
  for (int waited = 0; (f.writing || f.dumping) && waited < CHILD_WAIT_MS && !loop.stopped(); waited += CHILD_WAIT_STEP_MS)
    loop.run_once(CHILD_WAIT_STEP_MS);
}

// A full table is flushed at once in capture time too. Like a tick, the
// early flush first waits for the children of the flush before, so the
// same file gives the same records however fast the machine is; the check
// comes after every frame, so a child that outlasts the wait is waited for
// only once while the table stays full.
bool child_outlasted_wait = false;

void flush_full_table_offline(record_table& table) {
  if (!child_outlasted_wait) {
    wait_for_children();
    child_outlasted_wait = frames_core->flush.writing || frames_core->flush.dumping;
  }
  flush_if_full(*frames_core);
  if (!table.table_full) child_outlasted_wait = false;
}

// The ticks one gap of capture time can need: enough for every record to
// go idle and reach a flush. Beyond that, more ticks would flush nothing.
time_t gap_ticks() {
  const config& conf = frames_core->conf();
  long span = 2L * std::max(conf.flush, 1) + std::max(conf.fdelay, 0) + 2;
  return static_cast<time_t>(std::min(span, 10L * 24 * 3600));
}

// The frames of a capture file wait in a batch within one second of
// capture time: a tick may flush, so the frames before it are registered
// first, and so is the batch at the end of every dispatch, before the main
// loop runs.
time_t offline_batch_second = 0;

// One frame of a capture file: the clock first follows its time stamp.
void offline_frame(u_char*, const struct pcap_pkthdr* h, const u_char* data) {
  if (h->ts.tv_sec != offline_batch_second) {
    offline_batch->finish();
    offline_batch_second = h->ts.tv_sec;
  }
  // Nearly every frame finds the clock at its second already: no call.
  if (!clock_started || frames_table->now < h->ts.tv_sec) offline_clock_advance(h->ts.tv_sec);
  offline_batch->take(data, h->caplen, h->len);
}

}  // namespace

capture_event read_capture_file() {
  event_loop& loop = main_loop();
  for (;;) {
    loop.drain_signals();
    // A stop asked for (SIGTERM, SIGINT) ends the read where it is; the
    // final flush takes what was read.
    if (loop.stopped()) return capture_event::ready;
    // libpcap's own loop over the frames rather than a call for each one.
    const int got = pcap_dispatch(reading, OFFLINE_SIGNAL_INTERVAL, offline_frame, nullptr);
    offline_batch->finish();
    if (got > 0) continue;
    if (got == 0) {
      DBG(DBG_STATE, "end of capture file %s\n", offline_file);
      return capture_event::file_ended;
    }
    sys_log(LOG_ERR, "error reading capture file %s: %s\n", offline_file, pcap_geterr(reading));
    DBG(DBG_ERROR, "error reading capture file %s: %s\n", offline_file, pcap_geterr(reading));
    return capture_event::read_failed;
  }
}

void do_packet(u_char* usr, const struct pcap_pkthdr* h, const u_char* p) {
  if (usr != nullptr) {
    live_capture& from = *reinterpret_cast<live_capture*>(usr);
    const capture_ns sub = from.nanoseconds ? h->ts.tv_usec : static_cast<capture_ns>(h->ts.tv_usec) * 1000;
    const capture_ns t = static_cast<capture_ns>(h->ts.tv_sec) * 1000000000 + sub;
    ++from.read;
    if (t > from.latest) from.latest = t;
    if (!from.window.holds(t)) return;
    live_batch->take(p, h->caplen, h->len);
    return;
  }
  handle_frame(*frames_table, frames_core->conf(), p, h->caplen, h->len);
}

int check_capture_device(const config& conf) {
  if (!conf.promisc.empty()) return 0;
  sys_log(LOG_ERR, "no capture device configured (no \"device\" line in %s)\n",
          fname != nullptr ? fname : "the configuration");
  return 1;
}

capture_event open_capture(const config& conf) {
  if (check_capture_device(conf) != 0) return capture_event::no_device;
  // A capture file is opened where it is read, in the foreground.
  if (offline_file != nullptr) return capture_event::ready;
  capture_reason why;
  opened_at_start = open_live(capture_device(conf), why);
  if (!opened_at_start) {
    sys_log(LOG_ERR, "can't pcap_open_live: %s\n", why.text);
    return capture_event::open_failed;
  }
  return capture_event::ready;
}

capture_event init_capture(accounting_core& core) {
  record_table& table = core.table;
  if (frames_core != &core) {
    frames_core = &core;
    frames_table = &table;
    live_batch.emplace(table, core.config_in_force, no_flush_within_a_read, ring_use::any_table);
    offline_batch.emplace(table, core.config_in_force, flush_full_table_offline);
  }
  reading = nullptr;
  const config& conf = core.conf();
  if (check_capture_device(conf) != 0) return capture_event::no_device;
  capture_reason why;
  const char* device = capture_device(conf);
  core.agent_metrics.families = capture_metrics;
  core.agent_metrics.labels = capture_metrics_labels;
  if (offline_file != nullptr) {
    if (capture_file) {
      reading = capture_file.get();
      return capture_event::ready;
    }
    capture_file = open_file(offline_file, why);
    if (!capture_file) {
      sys_log(LOG_ERR, "can't pcap_open_offline: %s\n", why.text);
      return capture_event::open_failed;
    }
    reading = capture_file.get();
    core.offline_clock = true;
    DBG(DBG_MISC, "reading frames of %s for %s\n", offline_file, device);
    return capture_event::ready;
  }
  pcap_handle opened = opened_at_start ? std::move(opened_at_start) : open_live(device, why);
  if (!opened) {
    sys_log(LOG_ERR, "can't pcap_open_live: %s\n", why.text);
    return capture_event::open_failed;
  }
  take_up(std::move(opened), device, frame_window{});
  core.agent_statistics = log_capture_so_far;
  return capture_event::ready;
}

void drain_capture() {
  if (offline_file != nullptr || !live.handle) return;
  const capture_ns start = clock_now();
  const uint64_t before = live.read;
  const drain_step step = drain_live(drain_goal_for(start, DRAIN_LIMIT_MS));
  DBG(DBG_MISC, "%llu frames read from the capture at the stop in %lld ms%s\n",
      static_cast<unsigned long long>(live.read - before), elapsed_ms(start, clock_now()),
      time_limit_note(step));
}

capture_event reopen_capture(std::string device, const std::function<void()>& between) {
  if (offline_file != nullptr || !live.handle) {
    // A capture file goes on where it was.
    if (between) between();
    return offline_file == nullptr ? init_capture(*frames_core) : capture_event::ready;
  }
  const capture_ns opening = clock_now();
  capture_reason why;
  pcap_handle next = open_live(device.c_str(), why);
  if (!next) {
    // The old handle is still open: a stop reads it dry like any other.
    sys_log(LOG_ERR, "can't pcap_open_live: %s\n", why.text);
    return capture_event::open_failed;
  }
  const capture_ns cut = clock_now();
  const bool same_device = device == live.device;
  // What the old handle skips after an earlier hand-over it still skips.
  live.window.until = cut;
  const drain_step step = drain_live(drain_goal_for(cut, DRAIN_LIMIT_MS));
  const capture_ns drained = clock_now();
  close_live();
  if (between) between();
  // Another device shares no frame with the old one.
  take_up(std::move(next), std::move(device),
          same_device ? new_handle_window(opening, cut) : frame_window{});
  DBG(DBG_MISC, "capture handed over on %s: the new handle was open after %lld ms, the old one read to the cut %lld ms later%s\n",
      live.device.c_str(), elapsed_ms(opening, cut), elapsed_ms(cut, drained), time_limit_note(step));
  return capture_event::ready;
}

void exit_capture() {
  if (reading == nullptr) return;
  if (offline_file != nullptr) {
    reading = nullptr;
    return;
  }
  close_live();
  DBG(DBG_STATS, "capture: %llu frames received, %llu dropped by the kernel, %llu by the interface\n",
      static_cast<unsigned long long>(closed_counts.received),
      static_cast<unsigned long long>(closed_counts.dropped),
      static_cast<unsigned long long>(closed_counts.if_dropped));
}

void offline_clock_advance(time_t frame_time) {
  record_table& table = *frames_table;
  if (!clock_started) {
    clock_started = true;
    table.now = frame_time;
    return;
  }
  time_t ticks = 0;
  const time_t limit = gap_ticks();
  // After a stop was asked for, the clock waits for the stop.
  const event_loop& loop = main_loop();
  while (table.now < frame_time && !loop.stopped()) {
    if (++ticks > limit && table.now < frame_time - 1) table.now = frame_time - 1;
    wait_for_children();
    const time_t before = table.now;
    alarm_handler(*frames_core, SIGALRM);
    // The tick advances the clock; should it not, this loop still ends.
    if (table.now <= before) table.now = before + 1;
  }
}
