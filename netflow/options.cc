/*
 * Options are looked up by scanning the whole of argv anew for each question, so their order is
 * free and unknown ones pass without complaint.
 */
#include "netflow/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

int get_opt(int argc, char* const* argv, const char* opt_name, char** opt_val) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-' || std::strcmp(arg + 1, opt_name) != 0) continue;
    if (opt_val == nullptr) return 1;
    // The following argument is taken whatever it looks like: "-c -h" yields "-h" as the value,
    // and a separate lookup of h still matches it.
    if (i + 1 < argc) {
      *opt_val = argv[i + 1];
      return 1;
    }
  }
  return 0;
}

void print_usage(FILE* out, const char* app) {
  fprintf(out, "Usage: %s [options]\n", app);
  fprintf(out, "Options: -c xxx - define config file `xxx'\n");
  fprintf(out, "         -h     - show this help\n");
  fprintf(out, "         -V     - show the version (also --version)\n");
}

bool wants_version(int argc, char* const* argv) {
  // get_opt strips a single dash, so the name "-version" is what matches --version.
  return get_opt(argc, argv, "V", nullptr) != 0 || get_opt(argc, argv, "-version", nullptr) != 0;
}

int parse_trace_level(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  // strtol saturates at the limits of long, so 99999999999 still ends up as INT_MAX.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void build_conf_file(char* out, const char* value, const char* cwd) {
  // Null has to be ruled out before value[0] is read below.
  if (value == nullptr)
    snprintf(out, CONF_FILE_SIZE, "%s", "/etc/billing.conf");
  else if (value[0] == '/' || cwd == nullptr)
    snprintf(out, CONF_FILE_SIZE, "%s", value);
  else
    snprintf(out, CONF_FILE_SIZE, "%s/%s", cwd, value);
}
