/*
 * Turns the command line into the globals that the agent's start-up reads. parse_options collects
 * the options in a command_line and leaves those globals alone; process_options stores them only
 * once the line has proved good and did not ask for the version. When a status is returned, the
 * globals therefore still hold their earlier values.
 */
#include "capture/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/capture.h"
#include "capture/tolleth.h"
#include "common/base/version.h"

char* progname = nullptr;
// On the heap even for the default, because process_options frees whatever fname points to before
// replacing it.
char* fname = strdup("/etc/billing.conf");
const char* offline_file = nullptr;
int debug_foreground = 0;
int detach_wanted = 1;

namespace {

// usage() writes these in three writes, progname in the first; the -r line
// follows as a fourth.
constexpr const char* kUsage1 = "Usage: %s [-dD] [-c filename]\n\n\t-d\tSwitch on debugging\n";
constexpr const char* kUsage2 = "\t-c\tSpecify alternative configuration file\n";
constexpr const char* kUsage3 = "\t-D\tDon't detach (for inittab)\n\n";
constexpr const char* kUsage4 = "\t-r file\tRead frames from a capture file (foreground, no pid file)\n"
                                "\t-V\tPrint the version and exit (also --version)\n\n";

const struct option kLongOptions[] = {{"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};

}  // namespace

std::optional<command_line> parse_options(int argc, char* argv[]) {
  command_line cl;
  optind = 0;  // a fresh scan each call (glibc), so tests can parse again
  int c;
  while ((c = getopt_long(argc, argv, "c:dDr:V", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'c':
        cl.config_path = optarg;
        break;
      case 'd':
        cl.debug_foreground = true;
        break;
      case 'D':
        cl.detach_wanted = false;
        break;
      case 'r':
        cl.offline_file = optarg;
        break;
      case 'V':
        cl.version = true;
        break;
      // Unknown options and a missing argument to -c or -r both arrive here as '?', after
      // getopt_long has written its own message to standard error.
      default:
        return std::nullopt;
    }
  }
  // For "tolleth -D a b" argc is 4 and optind 2, so two arguments remain and the line is refused;
  // a lone "a" passes and is ignored.
  if (argc - optind > 1) return std::nullopt;
  return cl;
}

std::string usage_text(const char* name) {
  char first[4096];
  snprintf(first, sizeof first, kUsage1, name != nullptr ? name : "tolleth");
  return std::string(first) + kUsage2 + kUsage3 + kUsage4;
}

void usage() {
  fprintf(stderr, kUsage1, progname != nullptr ? progname : "tolleth");
  fputs(kUsage2, stderr);
  fputs(kUsage3, stderr);
  fputs(kUsage4, stderr);
}

std::optional<int> process_options(int argc, char* argv[]) {
  std::optional<command_line> cl = parse_options(argc, argv);
  if (!cl) {
    usage();
    return 1;
  }
  if (cl->version) {
    fputs(version_text("tolleth", capture_library_version()).c_str(), stdout);
    return 0;
  }
  free(fname);
  fname = strdup(cl->config_path.c_str());
  debug_foreground = cl->debug_foreground ? 1 : 0;
  detach_wanted = cl->detach_wanted ? 1 : 0;
  // Copied because the string belongs to cl, which ends with this call; null selects live capture.
  offline_file = cl->offline_file ? strdup(cl->offline_file->c_str()) : nullptr;
  return std::nullopt;
}
