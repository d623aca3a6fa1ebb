#include "common/db/db_dialect.h"

#include <cstdio>
#include <cstring>

#include "common/records/record_line.h"

namespace {

const db_dialect DIALECTS[] = {
    {db_driver::mysql, "mysql", "schema.sql", "start transaction", "%d%02d%02d%02d%02d%02d",
     "update vgroups v join (", "select {} as vg_id, {} as bytes", " union all select {}, {}", ") c on v.vg_id=c.vg_id set v.c_limit=v.c_limit-c.bytes,v.pay_time=v.pay_time",
     "date_format({},'%Y%m%d%H%i%S')", "now() - interval {} hour", "{} - interval {} hour", "{} - interval {} minute",
     "create table if not exists {} (ip varchar(45) default NULL,cin bigint(20) default NULL,"
     "cout bigint(20) default NULL,timefrom datetime NOT NULL,timeto datetime NOT NULL,"
     "protnum bigint(20) default NULL,mask varchar(49) default NULL, vg_id int unsigned default 0) engine=InnoDB",
     "date_format({},'%Y-%m-%d')", "date_format({},'%Y-%m-%d %H:00')", "concat({})", true, "insert ignore into",
     "start transaction with consistent snapshot, read only"},
    // The archive's sums are BIGINT: the driver reads a column declared
    // INTEGER as 4 bytes.
    {db_driver::sqlite3, "sqlite3", "schema-sqlite.sql", "begin immediate", "%d-%02d-%02d %02d:%02d:%02d",
     "with c(vg_id, bytes) as (values ", "({}, {})", ", ({}, {})",
     ") update vgroups set c_limit=c_limit-c.bytes,pay_time=pay_time from c where vgroups.vg_id=c.vg_id",
     "strftime('%Y%m%d%H%M%S',{})", "'now','localtime','-{} hours'", "{},'-{} hours'", "{},'-{} minutes'",
     "create table if not exists {} (ip varchar(45) default NULL,cin BIGINT default NULL,"
     "cout BIGINT default NULL,timefrom datetime NOT NULL,timeto datetime NOT NULL,"
     "protnum BIGINT default NULL,mask varchar(49) default NULL,vg_id BIGINT default 0)",
     "substr({},1,10)", "substr({},1,13)||':00'", "{}||''", false, "insert or ignore into", "begin"},
};

bool is_digits14(const std::string& text) {
  return text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

const db_dialect& dialect_of(db_driver driver) { return driver == db_driver::sqlite3 ? DIALECTS[1] : DIALECTS[0]; }

std::string fill(const char* text, std::initializer_list<std::string_view> values) {
  std::string out;
  const std::string_view* next = values.begin();
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '{' && p[1] == '}' && next != values.end()) {
      out += *next++;
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

std::string date_literal(const db_dialect& dialect, const std::string& date14) {
  if (!is_digits14(date14)) return {};
  if (dialect.driver == db_driver::mysql) return date14;
  return date14.substr(0, 4) + "-" + date14.substr(4, 2) + "-" + date14.substr(6, 2) + " " + date14.substr(8, 2) +
         ":" + date14.substr(10, 2) + ":" + date14.substr(12, 2);
}

void format_db_time(const db_dialect& dialect, time_t t, char* out) {
  // The agents' cached 14-digit stamp, cut into the dialect's parts: the
  // writer formats two a row.
  char stamp[TIMESTAMP_SIZE];
  format_timestamp(t, stamp);
  const size_t len = strlen(stamp);
  if (dialect.driver == db_driver::mysql) {
    memcpy(out, stamp, len + 1);
    return;
  }
  if (len == 14) {
    static constexpr char PARTS[] = "dddd-dd-dd dd:dd:dd";
    const char* digit = stamp;
    for (size_t i = 0; i < sizeof PARTS - 1; ++i) out[i] = PARTS[i] == 'd' ? *digit++ : PARTS[i];
    out[sizeof PARTS - 1] = '\0';
    return;
  }
  struct tm lt {};
  localtime_r(&t, &lt);
  snprintf(out, DB_TIME_SIZE, dialect.time_format, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
           lt.tm_min, lt.tm_sec);
}

db_failure classify_failure(const db_dialect& dialect, int code) {
  if (dialect.driver == db_driver::sqlite3) {
    // A constraint (a trigger's RAISE among them), a type or size refused:
    // the batch's own data. Anything else is the file: busy past the
    // time-out, read-only, full, gone.
    constexpr int SQLITE_TOOBIG = 18, SQLITE_CONSTRAINT = 19, SQLITE_MISMATCH = 20;
    return code == SQLITE_CONSTRAINT || code == SQLITE_TOOBIG || code == SQLITE_MISMATCH ? db_failure::refused
                                                                                       : db_failure::stop;
  }
  // An InnoDB deadlock or, on a Galera node, a certification failure (1213),
  // and a lock held past innodb_lock_wait_timeout (1205).
  if (code == 1213 || code == 1205) return db_failure::conflict;
  // Client errors (2000 and up: the server gone, the connection lost) and the
  // server's own shutdown and kill answers: the statement never reached a
  // verdict, so trying smaller batches on this connection is pointless.
  if (code <= 0 || (code >= 2000 && code < 3000) || code == 1053 || code == 1152 || code == 1927 || code == 4031)
    return db_failure::stop;
  return db_failure::refused;
}
