// tolleth's road for one captured frame: the decoder (frame_decoder.h) reads
// its key, the accounting rules (common/table/rules.h) judge it, the masquerade
// stage (conntrack.h, masq.h) puts the inside host in place of the external address, and
// register_packet adds it to the traffic table. It knows no pcap handle; the
// capture layer (capture.h) hands it the bytes and their captured length.
#pragma once

#include <cstdint>

#include "common/config/config.h"
#include "common/table/rules.h"
#include "common/table/traffic_table.h"

// tolleth's rules: the alternation takes its turn at every readable IPv4
// frame, so only every second one in arrival order can be registered
// (unless the configuration has it off).
extern accounting_rules frame_rules;

// Accounts one frame of caplen captured bytes and wirelen bytes on the wire
// (libpcap's len; a frame whose IP length field reads 0 is sized by it, and
// counted in length_from_frame): an IPv6 frame, when the
// configuration serves IPv6 networks, takes the IPv6 road (decode_frame6,
// the rules' IPv6 alternation, register_packet6; no masquerade); any other
// frame that is not a readable IPv4 frame counts as ignored. Reads nothing at or beyond
// buf + caplen, allocates nothing when the record exists, makes no system
// call (the masquerade lookup aside where it reads the Linux 2.2 table file). Judges
// under conf, the record in force; counts into the table's statistics.
void handle_frame(record_table& table, const config& conf, const uint8_t* buf, uint32_t caplen, uint32_t wirelen);
// The same with the capture device's number given.
void handle_frame_on(record_table& table, const config& conf, const uint8_t* buf, uint32_t caplen, uint32_t wirelen,
                     uint32_t device);
// The number of conf's capture device (the head of its device list), by
// which its records name it (common/base/name_table.h).
uint32_t capture_device_number(const config& conf);

// Frames of a capture file in a ring, so that the cache misses of their
// lookups in the traffic table overlap: a readable IPv4 frame is decoded
// at once (the decoder reads only the frame) and waits with the index slot
// of its key fetched; RECORD_AFTER frames later its record is fetched, and
// when the ring is full the oldest frame takes, in arrival order, the road
// of handle_frame: the rules, the masquerade stage, register_packet, and
// after it, when the table is full, after_frame (the early flush). finish() takes
// every waiting frame that road. Any other frame first finishes the ring,
// and so does a frame that finds the table too small to want hints
// (fewer than ring_hints_from records): it takes its road at once. A ring made with
// ring_use::any_table takes the ring whatever the table's size: the frames
// of a live capture stream through the caches from the kernel's buffer
// and push even a small table out of them.
// So the rules, the table and the flushes see the frames one by one in
// their order, as without batches; the caller finishes the batch before
// anything else can look at the table (a tick of the clock, the main loop).
//
// The batch takes the record in force from its owner (null: the defaults)
// and asks capture_device_number for the device's number once, and keeps
// both until it is finished or a frame's early flush has run: only a flush
// can give the number to another name (it forgets the names no record
// holds), and only the main loop, with the batch finished, reads the
// configuration anew. Asked for every frame, the number cost a tenth of a
// capture file's instructions.
enum class ring_use : bool { large_tables, any_table };

// The table from which a capture file's frames take the ring: 8,192
// records, about where the table leaves the core's own cache. With 3,000
// records the ring cost about an eighth more CPU, with 6,000 as much as it
// saved; with 10,000 it saved a sixteenth, with 20,000 a tenth. Tests
// lower it to take the ring with a few records.
extern uint32_t ring_hints_from;

class frame_batch {
 public:
  frame_batch(record_table& table, const config_ptr& configuration, void (*after_frame)(record_table&),
              ring_use use = ring_use::large_tables)
      : table_(table), configuration_(configuration), after_frame_(after_frame), use_(use) {}

  // The small table's road stays as short as without the ring.
  void take(const uint8_t* buf, uint32_t caplen, uint32_t wirelen) {
    if (waiting_ == 0 && !wants_ring()) {
      const uint32_t device_number = device();
      handle_frame_on(table_, *conf_, buf, caplen, wirelen, device_number);
      if (table_.table_full) early_flush();
      return;
    }
    take_waiting(buf, caplen, wirelen);
  }
  void finish() {
    if (waiting_ != 0) finish_waiting();
    device_known_ = false;
  }
  bool empty() const { return waiting_ == 0; }

  // Unsigned, so that the ring's places are masks, not signed remainders.
  static constexpr unsigned FRAMES = 16;
  static constexpr unsigned RECORD_AFTER = 8;

 private:
  struct waiting_frame {
    traffic_key key;
    uint16_t icmp_id;
    uint64_t ticket;
  };

  bool wants_ring() const { return use_ == ring_use::any_table || table_.wants_hints(ring_hints_from); }
  void take_waiting(const uint8_t* buf, uint32_t caplen, uint32_t wirelen);
  void finish_waiting();
  // The device's number, and conf_ with it.
  uint32_t device() {
    if (!device_known_) {
      conf_ = configuration_ ? configuration_.get() : &default_config();
      device_ = capture_device_number(*conf_);
      device_known_ = true;
    }
    return device_;
  }
  void early_flush() {
    after_frame_(table_);
    device_known_ = false;
  }

  record_table& table_;
  const config_ptr& configuration_;
  const config* conf_ = nullptr;  // the record in force, known with device_
  void (*after_frame_)(record_table&);
  ring_use use_;
  uint32_t device_ = 0;
  bool device_known_ = false;
  unsigned first_ = 0;  // the oldest waiting frame
  unsigned waiting_ = 0;
  waiting_frame frames_[FRAMES];
};
