// tollflow's command line: get_opt finds an option anywhere on the line, the
// usage text, and the absolute configuration path.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr size_t CONF_FILE_SIZE = 1024;

// 1 when argv[1..argc-1] holds "-" followed by exactly opt_name. For a flag
// (opt_val null) the first match counts; otherwise the first match that has a
// following argument stores it in *opt_val (a match in the last position is
// passed over). 0 and *opt_val untouched when nothing matches.
int get_opt(int argc, char* const* argv, const char* opt_name, char** opt_val);

void print_usage(FILE* out, const char* app);

// -V or --version anywhere on the line (found as get_opt finds a flag).
bool wants_version(int argc, char* const* argv);

// The decimal value of a -t argument as atoi reads it (0 when not a number),
// clamped to the range of int.
int parse_trace_level(const char* text);

// Absolute path of the configuration file into out (CONF_FILE_SIZE bytes):
// "/etc/billing.conf" without a value, the value when it starts with '/',
// else cwd + "/" + value; cut to CONF_FILE_SIZE - 1 characters. A cwd that
// is null (unknown) leaves the value as it is: the file is then looked up
// from the working directory, which the agent never changes.
void build_conf_file(char* out, const char* value, const char* cwd);
