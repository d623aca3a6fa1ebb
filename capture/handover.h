// Reading a capture handle dry without waiting for ever, and handing a
// device over from one handle to the next without losing or doubling a
// frame. Kept apart from libpcap, so that tests can drive it.
//
// While two handles are open on one device the kernel puts every frame
// into both, stamped once with the same capture time (the capture asks for
// receive time stamps, so the kernel stamps each frame as it arrives). The frames are
// shared out by that time: the old handle counts those captured before the
// cut, the new one those captured at or after it. The cut is the clock
// time just after the new handle became active, so every frame stamped
// from then on is in its buffer, and the old handle, still open, has every
// frame stamped before. The old handle is read until it shows a frame
// stamped past the cut (or holds nothing more, or a bound runs out), and
// only then closed.
#pragma once

#include <cstdint>
#include <limits>

// Capture times and clock times, in nanoseconds since the epoch.
using capture_ns = int64_t;
constexpr capture_ns NS_PER_MS = 1000000;

// The frames a handle counts: those captured before `until`, except those
// captured in [skip_from, skip_until).
struct frame_window {
  capture_ns until = std::numeric_limits<capture_ns>::max();
  capture_ns skip_from = 0;
  capture_ns skip_until = 0;
  bool holds(capture_ns t) const { return t < until && (t < skip_from || t >= skip_until); }
};

// Frames stamped on different processors can reach a handle out of time
// order, and a frame is stamped a little before the kernel hands it to the
// handles, both by far less than this: a handle is read this far past the
// moment up to which its frames are wanted, and a new handle may hold
// frames stamped this long before it was opened.
constexpr capture_ns CAPTURE_SKEW_NS = 10 * NS_PER_MS;

// A hand-over on one device, the new handle opened from `opening` on and
// active at `cut`: the old handle's window ends at the cut (until = cut),
// and the new one skips what it can share with the old one, the frames it
// took in from its open on that were captured before the cut. Only those:
// should the clock be set back meanwhile, frames stamped earlier still
// count, rather than everything until the clock is past the cut again.
frame_window new_handle_window(capture_ns opening, capture_ns cut);

// The end of one bounded read of what a handle holds.
struct drain_goal {
  capture_ns horizon;   // the read is done once it has seen past this capture time
  capture_ns deadline;  // and ends at this clock time in any case
};

// The read of everything captured before `wanted_until` (a clock time),
// given up limit_ms after it.
drain_goal drain_goal_for(capture_ns wanted_until, int limit_ms);

enum class drain_step {
  read,          // the last read delivered frames: read again
  wait,          // nothing to read now: wait for the descriptor, at most drain_wait_ms
  past_horizon,  // a frame captured past the horizon was read: everything before it was too
  empty,         // past the horizon the kernel holds nothing more for the handle
  deadline,      // the bound ran out
};

// What the reader does next. latest: the newest capture time read from the
// handle so far; clock: the clock now; got: frames the last read
// delivered; held: frames the kernel holds for the handle and has not
// delivered yet, or -1 when not known (it is asked only once the clock is
// past the horizon).
drain_step drain_next(const drain_goal& goal, capture_ns latest, capture_ns clock, int got,
                      long long held);

// Whether the reader should ask the kernel what it holds before drain_next.
inline bool drain_wants_held(const drain_goal& goal, capture_ns clock, int got) {
  return got == 0 && clock >= goal.horizon;
}

// How long to wait for the descriptor at drain_step::wait: until the
// horizon while the clock is before it, else until the deadline; at least 1 ms.
int drain_wait_ms(const drain_goal& goal, capture_ns clock);
