// The first line of a pid file, whatever a crash or another user left in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/sys/pidfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<pid_t> pid = parse_pid_line(line);
  if (pid && *pid <= 0) __builtin_trap();  // never a group or every process
  return 0;
}
