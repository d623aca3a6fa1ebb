// tollflow's trace log: start-up lines and hard errors, each with a level
// from 0 ("fatal error") to 4 ("debug"). Levels above trace_level are not
// emitted; a daemon sends them to the system log (one open, log and close per
// message), otherwise they go to standard error as "app:who:level: message".
// A level-0 message ends the program with status 1, emitted or not: it asks
// the main loop for the stop, and the program ends once the loop has
// returned and the records counted are written (netflow/stop.h).
#pragma once

#include <cstdarg>

extern int trace_level;       // highest level emitted; -t sets it
extern int mode_daemon;       // non-zero: system log (and the agent detaches)
extern const char* app_file;  // argv[0], for the standard-error form

constexpr int TRACE_LEVELS = 5;
extern const char* const type_names[TRACE_LEVELS];

void trace_log(int type, const char* who, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Opens the system log as "tollflow" (LOG_CONS | LOG_PID, LOG_DAEMON), logs
// the message at priority prior, and closes the log again.
void add_to_log(int prior, const char* format, va_list arg_list);

// How a level-0 message ends the program: the main loop's stop with the
// status (event_loop::stop) unless replaced; tests replace it to see it.
using trace_fatal_fn = void (*)(int status);
extern trace_fatal_fn trace_fatal;
