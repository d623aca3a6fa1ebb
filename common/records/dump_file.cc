#include "common/records/dump_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/base/ipv6.h"
#include "common/base/number_text.h"
#include "common/base/unique_fd.h"
#include "common/base/write_all.h"
#include "common/records/record_line.h"
#include "common/table/record_fields.h"

std::string flush_agent_name(const std::string& host, const std::string& dumpname) {
  std::string name = host + ":" + dumpname;
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (name.size() > FLUSH_AGENT_MAX) name.resize(FLUSH_AGENT_MAX);
  return name;
}

std::string flush_agent_name(const std::string& dumpname) {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  return flush_agent_name(host, dumpname);
}

std::string dump_temporary_path(const std::string& dumpname) { return dumpname + ".tmp"; }

namespace {

// The dump goes out in large writes: a dump of millions of records is a few
// hundred of them.
constexpr size_t DUMP_WRITE_BYTES = 256 * 1024;

// Whole lines into a buffer, the buffer to the file when it is full.
class dump_writer {
 public:
  explicit dump_writer(int fd) : fd_(fd) { buffer_.reserve(DUMP_WRITE_BYTES + 4096); }
  bool text(std::string_view t) {
    buffer_.append(t);
    return buffer_.size() < DUMP_WRITE_BYTES || flush();
  }
  bool record(const record_line_format& format, const ipdata& r, time_t written_at) {
    const size_t used = buffer_.size();
    buffer_.resize(used + format.room(r));
    char* end = format.put(buffer_.data() + used, r, written_at);
    buffer_.resize(static_cast<size_t>(end - buffer_.data()));
    return buffer_.size() < DUMP_WRITE_BYTES || flush();
  }
  bool flush() {
    if (!write_all(fd_, buffer_)) return false;
    buffer_.clear();
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
};

bool write_contents(int fd, const flush_mark& mark, const std::vector<const ipdata*>& active,
                    const std::vector<pending_record>& pending, const config& conf, record_clock clock) {
  dump_writer out(fd);
  std::string head = DUMP_HEADER_WORD;
  head += ' ';
  append_number(head, DUMP_VERSION);
  head += '\t';
  head += mark.agent;
  head += '\t';
  append_number(head, mark.id.run);
  head += '\t';
  append_number(head, mark.id.serial);
  head += '\t';
  head += mark.origin;
  head += '\n';
  if (!out.text(head)) return false;
  const record_line_format format(conf);
  for (const ipdata* r : active)
    if (!out.record(format, *r, clock())) return false;
  std::string tag;
  for (const pending_record& p : pending) {
    tag = "#pending\t";
    append_number(tag, p.seq);
    tag += '\t';
    if (!out.text(tag) || !out.record(format, *p.record, clock())) return false;
  }
  std::string end = "#end\t";
  append_number(end, active.size());
  end += '\t';
  append_number(end, pending.size());
  end += '\n';
  return out.text(end) && out.flush();
}

}  // namespace

dump_write_result write_dump_file(const std::string& dumpname, mode_t mode, const flush_mark& mark,
                                  const std::vector<const ipdata*>& active,
                                  const std::vector<pending_record>& pending, const config& conf,
                                  record_clock clock) {
  dump_write_result result;
  result.path = dump_temporary_path(dumpname);
  // A temporary a dead dump child left is written over; a link planted at
  // its name is not followed.
  unique_fd fd = open_with_mode(result.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!fd.valid()) {
    result.ok = false;
    result.opening = true;
    result.error = errno;
    return result;
  }
  bool ok = write_contents(fd.get(), mark, active, pending, conf, clock_or_system(clock)) && fsync(fd.get()) == 0;
  int saved = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(result.path.c_str(), dumpname.c_str()) != 0) {
    ok = false;
    saved = errno;
    result.path = dumpname;
  }
  if (!ok) {
    unlink(dump_temporary_path(dumpname).c_str());
    result.ok = false;
    result.error = saved;
  }
  return result;
}

namespace {

// The columns of a line, split at each TAB.
std::vector<std::string_view> columns_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

// A 14-digit local time YYYYMMDDhhmmss (a longer year, as the agents write
// one, is read too).
bool parse_stamp(std::string_view text, time_t& out) {
  if (text.size() < 14 || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const size_t year_digits = text.size() - 10;
  int year = 0;
  if (!parse_number(text.substr(0, year_digits), 0, std::numeric_limits<int>::max() / 2, year)) return false;
  auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = two(year_digits) - 1;
  tm.tm_mday = two(year_digits + 2);
  tm.tm_hour = two(year_digits + 4);
  tm.tm_min = two(year_digits + 6);
  tm.tm_sec = two(year_digits + 8);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  tm.tm_isdst = -1;
  out = mktime(&tm);
  return true;
}

bool is_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr v4;
  ipv6_address v6;
  return inet_pton(AF_INET, buffer, &v4) == 1 || parse_ipv6_address(text, v6);
}

// Whether an address the line shows lies in a served network.
bool served(std::string_view text, const config& conf) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr v4;
  if (inet_pton(AF_INET, buffer, &v4) == 1) return onnetlist(v4.s_addr, conf.segment) != 0;
  ipv6_address v6;
  return parse_ipv6_address(text, v6) && on_ipv6_netlist(v6, conf.segment6);
}

bool number_column(std::string_view text, uint64_t& out) {
  return parse_number(text, uint64_t{0}, std::numeric_limits<uint64_t>::max(), out);
}

void note_problem(dump_tally& tally, size_t line, const std::string& why) {
  ++tally.bad_lines;
  if (tally.problems.size() < DUMP_PROBLEMS_KEPT) tally.problems.push_back("line " + std::to_string(line) + ": " + why);
}

}  // namespace

bool parse_dump_record_line(std::string_view line, const config& conf, dump_record& out, std::string& why) {
  const int off = conf.disabled;
  const std::vector<std::string_view> cols = columns_of(line);
  size_t expected = 2;
  for (int field = FIELD_PROTO; field <= FIELD_LABEL; ++field)
    if (field_shown(off, static_cast<record_field>(field))) ++expected;
  if (cols.size() != expected) {
    why = "expected " + std::to_string(expected) + " columns, found " + std::to_string(cols.size());
    return false;
  }
  size_t at = 0;
  if (!parse_stamp(cols[at++], out.when)) {
    why = "not a time: \"" + std::string(cols[0].substr(0, 32)) + "\"";
    return false;
  }
  time_t written = 0;
  if (!parse_stamp(cols[at++], written)) {
    why = "not a time: \"" + std::string(cols[1].substr(0, 32)) + "\"";
    return false;
  }
  if (field_shown(off, FIELD_PROTO)) {
    if (!parse_number(cols[at++], 0, 255, out.proto)) {
      why = "not a protocol number";
      return false;
    }
  }
  // The address columns: the local side's first (its address, then its
  // port), then the remote side's. A port is always "0", an address never.
  const int region = field_shown(off, FIELD_SRC) + field_shown(off, FIELD_SRCPORT) + field_shown(off, FIELD_DST) +
                     field_shown(off, FIELD_DSTPORT);
  std::vector<std::string_view> addresses;
  for (int i = 0; i < region; ++i) {
    std::string_view c = cols[at++];
    if (c == "0") continue;
    if (!is_address(c)) {
      why = "not an address: \"" + std::string(c.substr(0, 48)) + "\"";
      return false;
    }
    addresses.push_back(c);
  }
  const size_t shown = field_shown(off, FIELD_SRC) + field_shown(off, FIELD_DST);
  if (addresses.size() != shown) {
    why = "expected " + std::to_string(shown) + " addresses, found " + std::to_string(addresses.size());
    return false;
  }
  out.local.clear();
  out.remote.clear();
  if (shown == 2) {
    out.local = addresses[0];
    out.remote = addresses[1];
  } else if (shown == 1) {
    // The other address was dropped: the one shown is the local one when it
    // lies in a served network (the local side's, whichever it was), else
    // the line does not tell the local address.
    if (served(addresses[0], conf))
      out.local = addresses[0];
    else
      out.remote = addresses[0];
  }
  auto number = [&](record_field field, uint64_t& value) {
    value = 0;
    if (!field_shown(off, field)) return true;
    if (number_column(cols[at++], value)) return true;
    why = "not a number: \"" + std::string(cols[at - 1].substr(0, 32)) + "\"";
    return false;
  };
  if (!number(FIELD_COUNT, out.count) || !number(FIELD_BYTES, out.bytes) || !number(FIELD_BYTESOUT, out.bytesout))
    return false;
  out.device = field_shown(off, FIELD_DEVNAME) ? std::string(cols[at++]) : std::string();
  out.user = field_shown(off, FIELD_USER) ? std::string(cols[at++]) : std::string();
  out.label = field_shown(off, FIELD_LABEL) ? std::string(cols[at++]) : std::string();
  return true;
}

bool read_dump_header(std::istream& in, dump_header& header, std::string& why) {
  header = dump_header{};
  if (in.peek() != '#') return true;
  std::string line;
  std::getline(in, line);
  const std::vector<std::string_view> cols = columns_of(line);
  const std::string word = std::string(DUMP_HEADER_WORD) + " " + std::to_string(DUMP_VERSION);
  if (cols.size() != 5 || cols[0] != word) {
    why = "line 1: not a dump header";
    return false;
  }
  header.version = DUMP_VERSION;
  header.mark.agent = std::string(cols[1]);
  header.mark.origin = std::string(cols[4]);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (cols[1].empty() || !parse_number(cols[2], uint64_t{0}, max, header.mark.id.run) ||
      !parse_number(cols[3], uint64_t{1}, max, header.mark.id.serial) ||
      (!cols[4].empty() && !valid_origin(cols[4]))) {
    header = dump_header{};
    why = "line 1: not a dump header";
    return false;
  }
  return true;
}

void read_dump_records(std::istream& in, int version, const config& conf, const dump_record_sink& sink,
                       dump_tally& tally) {
  std::string line;
  size_t number = version >= DUMP_VERSION ? 1 : 0;
  dump_record record;
  std::string why;
  while (std::getline(in, line)) {
    ++number;
    if (tally.ended) {
      note_problem(tally, number, "a line after the end line");
      continue;
    }
    std::string_view text = line;
    record = dump_record{};
    record.line = number;
    if (version >= DUMP_VERSION && text.starts_with('#')) {
      if (text.starts_with("#end\t")) {
        const std::vector<std::string_view> cols = columns_of(text);
        uint64_t active = 0, pending = 0;
        if (cols.size() != 3 || !number_column(cols[1], active) || !number_column(cols[2], pending)) {
          note_problem(tally, number, "not an end line");
        } else if (active != tally.active || pending != tally.pending) {
          note_problem(tally, number, "the end line counts " + std::to_string(active) + " active and " +
                                          std::to_string(pending) + " pending records, the file holds " +
                                          std::to_string(tally.active) + " and " + std::to_string(tally.pending));
        } else {
          tally.ended = true;
        }
        continue;
      }
      if (!text.starts_with("#pending\t")) {
        note_problem(tally, number, "not a record line");
        continue;
      }
      text.remove_prefix(sizeof "#pending\t" - 1);
      const size_t tab = text.find('\t');
      if (tab == std::string_view::npos ||
          !parse_number(text.substr(0, tab), uint64_t{1}, std::numeric_limits<uint64_t>::max(), record.seq)) {
        note_problem(tally, number, "a pending line without its place");
        continue;
      }
      text.remove_prefix(tab + 1);
      record.pending = true;
    }
    if (!parse_dump_record_line(text, conf, record, why)) {
      note_problem(tally, number, why);
      continue;
    }
    ++(record.pending ? tally.pending : tally.active);
    sink(record);
  }
}

// Longer than any header the agent writes: its agent name is at most
// FLUSH_AGENT_MAX bytes, the numbers and the origin short words.
constexpr size_t DUMP_HEADER_MAX = 1024;

flush_id dump_file_flush(const std::string& path) {
  // The agent reads this at its start: something else planted at the name (a
  // FIFO that would hold the start for ever, a link) names no flush.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The header is the first line; a longer one is no header.
  char first[DUMP_HEADER_MAX];
  const ssize_t got = pread(fd.get(), first, sizeof first, 0);
  if (got <= 0) return {};
  std::istringstream in(std::string(first, static_cast<size_t>(got)));
  dump_header header;
  std::string why;
  if (!read_dump_header(in, header, why)) return {};
  return header.mark.id;
}
