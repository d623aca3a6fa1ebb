/*
 * Ends the process at a named point when its trigger file exists.
 */
#include "common/base/fault_point.h"

#ifdef TOLLMARK_FAULT_POINTS

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

bool fault_due(const char* name) {
  const char* dir = std::getenv("TOLLMARK_FAULT_DIR");
  if (dir == nullptr || dir[0] == '\0') return false;
  std::string trigger = std::string(dir) + "/" + name;
  // Removing the file is itself the test, so of several processes reaching the point only one
  // succeeds.
  return unlink(trigger.c_str()) == 0;
}

void fault_die() {
  kill(getpid(), SIGKILL);
  _exit(137);
}

void fault_point(const char* name) {
  if (fault_due(name)) fault_die();
}

#endif
