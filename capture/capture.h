// The capture handle, the only user of libpcap: a live device in promiscuous
// mode whose descriptor joins the agent's main loop, or a capture file
// (tolleth -r) read in the same loop with the agent clock following the
// frames' timestamps. Every frame goes to handle_frame (frame.h). The stop
// and a reopen read what the kernel holds before a live handle closes
// (handover.h), and the kernel's counts are summed over every live handle
// (kernel_counts.h). What happens to the capture (a file read to its end,
// a read error, a device that cannot be opened) is reported to the caller,
// never acted on here. init_capture, exit_capture, read_capture_file,
// drain_capture and reopen_capture are declared in tolleth.h.
#pragma once

#include <pcap/pcap.h>

#include <ctime>

#include "common/config/config.h"

constexpr int CAPTURE_SNAPLEN = 128;
constexpr int CAPTURE_TIMEOUT_MS = 1000;
// Room in the kernel for a burst while the agent is busy with a flush:
// about 200,000 frames of the 128 bytes captured.
constexpr int CAPTURE_BUFFER_BYTES = 32 * 1024 * 1024;

// libpcap's own line about its version, for -V.
const char* capture_library_version();

// libpcap's callback: one frame to the decoder, with its captured length.
// usr is the live capture it came from (null: a capture file, the frame
// accounted at once), whose frames outside its window are read but not
// counted; a live frame waits in the capture's ring (frame_batch,
// frame.h), which the capture finishes after every read.
void do_packet(u_char* usr, const struct pcap_pkthdr* h, const u_char* p);

// Refuses a configuration without a "device" line: logs why at LOG_ERR and
// returns 1; 0 when a capture device is configured.
int check_capture_device(const config& conf);

// The clock of a capture file: the first frame sets now; every later
// second of capture time is one tick (alarm_handler). A gap of idle
// capture time longer than the flush cycle needs is jumped over after the
// ticks that write every record gone idle.
void offline_clock_advance(time_t frame_time);
