// tollflow's trace log: start-up lines and hard errors, each with a level
// from 0 ("fatal error") to 4 ("debug"). Levels above trace_level are not
// emitted; a daemon sends them to the system log (one open, log and close per
// message), otherwise they go to standard error as "app:who:level: message".
// A level-0 message ends the program with status 1, emitted or not.
#pragma once

#include <cstdarg>

extern int trace_level;       // highest level emitted; -t sets it
extern int mode_daemon;       // non-zero: system log (and the agent detaches)
extern const char* app_file;  // argv[0], for the standard-error form

constexpr int TRACE_LEVELS = 5;
extern const char* const type_names[TRACE_LEVELS];

void __trace(int type, const char* who, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Opens the system log as "tollflow" (LOG_CONS | LOG_PID, LOG_DAEMON), logs
// the message at priority prior, and closes the log again.
void add_to_log(int prior, const char* format, va_list arg_list);

// How a level-0 message ends the program: exit(1) unless replaced. The agent
// replaces it to save its records first; tests replace it to stay alive.
using trace_fatal_fn = void (*)(int status);
extern trace_fatal_fn trace_fatal;
