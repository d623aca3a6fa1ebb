#include "common/flush/child_marker.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/base/agent_profile.h"
#include "common/base/debug_log.h"

const char*& marker_dir() {
  static constinit const char* dir = "/tmp";
  return dir;
}

void marker_path(char* out, size_t size, const char* kind, pid_t pid) {
  snprintf(out, size, "%s/%s.%s.%d", marker_dir(), agent().name, kind, static_cast<int>(pid));
}

void remove_marker_left(child_kind kind, pid_t pid) {
  char path[256];
  marker_path(path, sizeof path, kind == child_kind::writer ? "write" : "dump", pid);
  // Only an empty regular file of ours is a marker the child made: a link
  // or another user's file planted at the name stays where it is.
  struct stat st {};
  if (lstat(path, &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size != 0) return;
  if (unlink(path) != 0 && errno != ENOENT) sys_log(LOG_WARNING, "can't remove marker file %s: %m\n", path);
}
