// tolleth's command line: tolleth [-dDV] [-c filename] [-r file], where -V
// (or --version) prints the version and ends with status 0.
#pragma once

#include <optional>
#include <string>

// What the command line asks for.
struct command_line {
  std::string config_path = "/etc/billing.conf";  // -c; a later -c wins
  bool debug_foreground = false;  // -d: stay in the foreground; the debug level is untouched
  bool detach_wanted = true;      // cleared by -D: stay in the foreground (inittab)
  std::optional<std::string> offline_file;  // -r: frames come from this capture file
  bool version = false;       // -V, --version: print the version, do nothing else
};

// Reads argv with the standard option parser, the option string "c:dDr:V"
// and the long option --version.
// At most one argument after the options is tolerated. Nothing for a bad
// command line (unknown option, -c or -r without its argument, two or more
// further arguments).
std::optional<command_line> parse_options(int argc, char* argv[]);

// The usage text for the program named progname, exactly as usage() writes it.
std::string usage_text(const char* progname);

// Writes the usage text to standard error.
void usage();

// Sets fname, debug_foreground, detach_wanted and offline_file from the command line. Nothing
// when the agent goes on; else the status it ends with: 1 for a bad command
// line (the usage text written), 0 for -V (the version written to standard
// output).
std::optional<int> process_options(int argc, char* argv[]);

extern int debug_foreground;  // set by -d
extern int detach_wanted;     // cleared by -D
