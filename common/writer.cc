#include "common/writer.h"

#include <syslog.h>

#include <cerrno>

#include "common/config.h"
#include "common/debug_log.h"

// Not built yet: the text log, the database writer and the spool arrive next.
store_result store_records(ipdata* const*, uint32_t count) {
  sys_log(LOG_ERR, "record writers not built yet: %u records not stored\n", count);
  store_result result;
  result.status = store_status::db_write_failed;
  result.error = ENOSYS;
  result.lost = count;
  return result;
}

int store_exit_status(const store_result& result) {
  switch (result.status) {
    case store_status::ok: return 0;
    case store_status::db_unavailable: return 255;
    default: return 1;
  }
}

void log_store_failure(const store_result& result) {
  const char* name = "";
  const char* format = nullptr;
  switch (result.status) {
    case store_status::ok:
    case store_status::db_unavailable: return;
    case store_status::file_open_failed:
      format = "error opening file %s: %m\n";
      break;
    case store_status::file_write_failed:
      format = "error writing to file %s: %m\n";
      break;
    case store_status::db_write_failed:
      format = "error writing to database %s: %m\n";
      break;
  }
  if (cfg) name = result.status == store_status::db_write_failed ? cfg->mysqldatabase.c_str() : cfg->filename.c_str();
  errno = result.error;
  sys_log(LOG_ERR, format, name);
}

uint32_t spool_records(ipdata* const*, uint32_t count) {
  sys_log(LOG_ERR, "record spool not built yet: %u records lost\n", count);
  return count;
}
