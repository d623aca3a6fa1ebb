#include "capture/dumpfile.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/base/debug_log.h"

void save_dumpfile(const char* fname) {
  // lstat: a name that exists is moved on, even when it is a symbolic link;
  // rename moves the name, never what it points to.
  struct stat st;
  if (lstat(fname, &st) == 0) {
    sys_log(LOG_DEBUG, "found old dumpfile (%s)\n", fname);
    std::string older = std::string(fname) + ".o";
    save_dumpfile(older.c_str());
    // A failed rename would let the next dump overwrite this generation;
    // say so rather than lose it silently.
    if (rename(fname, older.c_str()) != 0)
      sys_log(LOG_ERR, "can't move dumpfile %s to %s: %m\n", fname, older.c_str());
  } else if (errno == ENOENT) {
    sys_log(LOG_DEBUG, "no old dumpfile (%s) exists\n", fname);
  } else {
    sys_log(LOG_ERR, "error accessing dumpfile %s: %m\n", fname);
  }
}
