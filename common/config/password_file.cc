/*
 * Builds the warning from a path and mode; the overload without a mode takes it from stat, and the
 * logger writes the text unless it is empty.
 */
#include "common/config/password_file.h"

#include <sys/stat.h>

#include <syslog.h>

#include <cstdio>

#include "common/base/debug_log.h"

std::string password_file_warning(const std::string& path, mode_t mode, bool holds_password) {
  // Only the read bit for others counts: 0640 gives no text, 0644 does.
  if (!holds_password || (mode & S_IROTH) == 0) return {};
  char octal[8];
  // The mask drops the file type bits, so 0100644 prints as 0644.
  snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return "config file " + path + " holds a database password and is readable by others (mode " + octal +
         "): chmod 640 " + path + " and give it the agents' group";
}

std::string password_file_warning(const std::string& path, bool holds_password) {
  struct stat st {};
  if (!holds_password || stat(path.c_str(), &st) != 0) return {};
  return password_file_warning(path, st.st_mode, holds_password);
}

void log_password_file_warning(const std::string& path, bool holds_password) {
  const std::string warning = password_file_warning(path, holds_password);
  if (!warning.empty()) sys_log(LOG_WARNING, "%s\n", warning.c_str());
}
