// Named points where a test can have a writer or dump child die, as the
// out-of-memory killer or a crash would end it there: with
// TOLLMARK_FAULT_DIR set in the agent's environment, a process that reaches
// point NAME while the file "$TOLLMARK_FAULT_DIR/NAME" exists removes that
// file and kills itself with SIGKILL. So each file made is one death. Without
// the variable a point costs one look at the environment.
//
// Only a build configured with TOLLMARK_FAULT_POINTS=ON (the tests' build)
// has them; in the programs as they ship every point is an empty inline
// function and the variable is never read.
#pragma once

#ifdef TOLLMARK_FAULT_POINTS

// Whether this build carries the fault points (tests that need them skip
// without).
constexpr bool fault_points_built = true;

void fault_point(const char* name);

// The same in two steps, for a point that first leaves something half done:
// true (the file removed) when the point is due; fault_die then kills.
bool fault_due(const char* name);
[[noreturn]] void fault_die();

#else

constexpr bool fault_points_built = false;

inline void fault_point(const char*) {}
inline bool fault_due(const char*) { return false; }
// Never reached: fault_due is never true.
inline void fault_die() {}

#endif
