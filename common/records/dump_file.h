// The dump file: what an agent's flush leaves for a reader beside the
// database, written whole and put in place by a rename, and read back by the
// report command. One item a line, columns separated by TAB, LF at the end:
//
//   #tollmark-dump 2 <agent> <run> <serial> <origin>    the flush (flush_mark.h)
//   <record line>                 a record still collecting traffic (active)
//   ...
//   #pending <seq> <record line>  a record the flush handed to its writer,
//   ...                           named <origin> <seq> as that writer names it
//   #end <active> <pending>
//
// A record line is that of the text log (record_line.h), shaped by the
// configuration's "disable". The lines a reader of the older dump files
// took are there as they were: every line of the flush's bookkeeping begins
// with '#'. A file without the first line is of that older kind (version 1):
// only active record lines, no flush, no end line; it is still read.
//
// The file is written to "<dumpfile>.tmp" (never through a symbolic link,
// mode given), synced and renamed over the dump file, so a reader finds the
// previous dump or the next one, whole; a write that fails removes its
// temporary and leaves the previous dump as it was. A temporary left by a
// dump child that died is nobody's file: it is written over by the next
// dump and never read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/wall_clock.h"
#include "common/config/config.h"
#include "common/records/flush_mark.h"
#include "common/records/pending_record.h"
#include "common/table/traffic_table.h"

constexpr const char* DUMP_HEADER_WORD = "#tollmark-dump";
constexpr int DUMP_VERSION = 2;

// "<dumpname>.tmp"
std::string dump_temporary_path(const std::string& dumpname);

struct dump_write_result {
  bool ok = true;
  bool opening = false;  // the failure was the temporary's open
  int error = 0;         // errno of the failure
  std::string path;      // the file that failed
};

// Writes the dump of a flush: the header of mark, the active records, the
// pending ones, the end line, into the temporary, then renames it over
// dumpname. The records are written at the time clock gives.
dump_write_result write_dump_file(const std::string& dumpname, mode_t mode, const flush_mark& mark,
                                  const std::vector<const ipdata*>& active,
                                  const std::vector<pending_record>& pending, const config& conf,
                                  record_clock clock);

// One record line of a dump as a reader takes it. A column that "disable"
// drops reads as empty or 0.
struct dump_record {
  size_t line = 0;           // its line number in the file, from 1
  bool pending = false;      // handed to the flush's writer
  uint64_t seq = 0;          // its place in that writer's batch (pending only)
  time_t when = 0;           // when traffic was last counted for it
  int proto = -1;            // -1: not shown
  std::string local;         // the local address; empty when the line does not tell it
  std::string remote;        // the remote address; empty when not shown
  uint64_t count = 0;
  uint64_t bytes = 0;        // in: what the local side received
  uint64_t bytesout = 0;
  std::string device;
  std::string user;
  std::string label;         // the segment label
};

// The first line of a dump: version 1 (none: an older dump) or 2 with the flush.
struct dump_header {
  int version = 1;
  flush_mark mark;
};

// What reading the lines after the header found.
struct dump_tally {
  uint64_t active = 0;
  uint64_t pending = 0;
  uint64_t bad_lines = 0;
  bool ended = false;                 // the end line was there, with the counts read
  std::vector<std::string> problems;  // the first bad lines: "line N: why"
};
constexpr size_t DUMP_PROBLEMS_KEPT = 10;

// Reads the header line when the text has one (nothing is read of an older
// dump). False, with why, when the first line is a header that does not
// parse.
bool read_dump_header(std::istream& in, dump_header& header, std::string& why);

// Reads the record lines after the header, each given to sink in file
// order, under the columns that conf's "disable" leaves and conf's served
// networks (which tell the local address of a line that shows one address
// only). A bad line is counted in tally, its reason kept among the first
// ones, and skipped; a line after the end line is a bad one. version is the
// header's: in an older dump every line is an active record line.
using dump_record_sink = std::function<void(const dump_record&)>;
void read_dump_records(std::istream& in, int version, const config& conf, const dump_record_sink& sink,
                       dump_tally& tally);

// One record line (its LF gone): false with why when it does not parse.
bool parse_dump_record_line(std::string_view line, const config& conf, dump_record& out, std::string& why);

// The flush a dump file names: invalid when there is none, no such file, or
// an older dump.
flush_id dump_file_flush(const std::string& path);
