#include "common/records/spool_format.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/base/number_text.h"

namespace {

constexpr size_t SPOOL_COLUMNS = 15;

bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

bool parse_address(std::string_view text, uint32_t& out) {
  if (text.size() > 15) return false;
  char buf[16];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  struct in_addr a {};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  out = a.s_addr;
  return true;
}

// The version lines read, with the largest sum or count each allows.
constexpr const char* SPOOL_VERSION_1_LINE = "tollmark-spool 1";
constexpr uint64_t VERSION_1_MAX = std::numeric_limits<uint32_t>::max();
constexpr uint64_t VERSION_2_MAX = std::numeric_limits<uint64_t>::max();

bool parse_item(std::string_view line, uint64_t sum_max, spooled_record& item, const char*& why) {
  std::string_view col[SPOOL_COLUMNS];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (n == SPOOL_COLUMNS) {
      why = "too many columns";
      return false;
    }
    col[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (n != SPOOL_COLUMNS) {
    why = "too few columns";
    return false;
  }
  ipdata& r = item.record;
  uint32_t proto = 0, srcport = 0, dstport = 0, has_user = 0;
  int64_t from = 0, when = 0;
  std::string devname, user;
  constexpr int64_t tmin = std::numeric_limits<time_t>::min(), tmax = std::numeric_limits<time_t>::max();
  why = "bad value";
  if (!valid_origin(col[0])) {
    why = "bad origin";
    return false;
  }
  item.origin.assign(col[0]);
  if (!parse_number<uint64_t>(col[1], 0, std::numeric_limits<uint64_t>::max(), item.seq)) return false;
  // An IPv6 record has both addresses in IPv6 text; the table holds its
  // folds beside them.
  if (col[2].find(':') != std::string_view::npos) {
    ipv6_address src, dst;
    if (!parse_ipv6_address(col[2], src) || !parse_ipv6_address(col[3], dst) || !r.set_hosts6(src, dst)) {
      why = "bad address";
      return false;
    }
    r.ipv6 = true;
    r.src = ipv6_fold(src);
    r.dst = ipv6_fold(dst);
  } else if (!parse_address(col[2], r.src) || !parse_address(col[3], r.dst)) {
    why = "bad address";
    return false;
  }
  if (!parse_number<uint32_t>(col[4], 0, 255, proto) || !parse_number<uint32_t>(col[5], 0, 65535, srcport) ||
      !parse_number<uint32_t>(col[6], 0, 65535, dstport) || !parse_number<uint64_t>(col[7], 0, sum_max, r.bytes) ||
      !parse_number<uint64_t>(col[8], 0, sum_max, r.bytesout) ||
      !parse_number<uint64_t>(col[9], 0, sum_max, r.count) || !parse_number<int64_t>(col[10], tmin, tmax, from) ||
      !parse_number<int64_t>(col[11], tmin, tmax, when) || !parse_number<uint32_t>(col[12], 0, 1, has_user))
    return false;
  if (!unescape(col[13], devname) || !unescape(col[14], user)) {
    why = "bad escape";
    return false;
  }
  r.proto = static_cast<uint8_t>(proto);
  r.srcport = static_cast<uint16_t>(srcport);
  r.dstport = static_cast<uint16_t>(dstport);
  r.from = record_time(static_cast<time_t>(from));
  r.when = record_time(static_cast<time_t>(when));
  if (!r.set_device_name(devname) || (has_user == 1 && !r.set_user(user))) {
    why = "no memory";
    return false;
  }
  r.next = nullptr;
  return true;
}

char* put_signed(char* at, int64_t value) { return std::to_chars(at, at + 21, value).ptr; }

// Every line holds two times, and the times of a batch fall within a few
// minutes: the text of each second is kept, direct-mapped by its low bits,
// per thread. An entry holds the exact second, so a hit gives the text
// that the conversion would give.
struct time_texts {
  static constexpr size_t SIZE = 1024;
  static constexpr size_t TEXT_ROOM = 24;
  struct entry {
    int64_t t;
    uint8_t len;  // 0: empty
    char text[TEXT_ROOM];  // the digits, then room copied along with them
  };
  entry entries[SIZE];
};

thread_local time_texts recent_times;

char* put_time(char* at, int64_t t) {
  time_texts::entry& e = recent_times.entries[static_cast<uint64_t>(t) & (time_texts::SIZE - 1)];
  if (e.len == 0 || e.t != t) {
    e.t = t;
    e.len = static_cast<uint8_t>(put_signed(e.text, t) - e.text);
  }
  // A copy of fixed size is one move; the line's room holds it.
  std::memcpy(at, e.text, time_texts::TEXT_ROOM);
  return at + e.len;
}

char* put_escaped(char* at, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\\': *at++ = '\\'; *at++ = '\\'; break;
      case '\t': *at++ = '\\'; *at++ = 't'; break;
      case '\n': *at++ = '\\'; *at++ = 'n'; break;
      case '\r': *at++ = '\\'; *at++ = 'r'; break;
      default: *at++ = c;
    }
  }
  return at;
}

// The records of a batch mostly share a device or a few: the escaped name
// of the last one is kept, and a line copies it instead of escaping the
// name again.
class escaped_device {
 public:
  const std::string& of(const ipdata& r) {
    const uint32_t device = r.device();
    if (!known_ || device != device_) {
      const std::string& name = r.device_name();
      text_.resize(2 * name.size());
      text_.resize(static_cast<size_t>(put_escaped(text_.data(), name) - text_.data()));
      device_ = device;
      known_ = true;
    }
    return text_;
  }

 private:
  bool known_ = false;
  uint32_t device_ = 0;
  std::string text_;
};

// A line's room: the fixed columns at their widest, the two times' copies,
// the device's name as escaped, the user's escaped at its longest.
size_t spool_line_room(const ipdata& r, const std::string& device, const std::string* user) {
  return 256 + 2 * time_texts::TEXT_ROOM + (r.ipv6 ? 2 * IPV6_TEXT_SIZE : 0) + device.size() +
         2 * (user ? user->size() : 0);
}

// One item line into at, which has spool_line_room bytes; returns its end.
// device is the record's device name as escaped, user its user or null.
char* put_spool_line(char* at, const pending_record& p, const std::string& device, const std::string* user) {
  const ipdata& r = *p.record;
  at = std::copy(p.origin.begin(), p.origin.end(), at);
  *at++ = '\t';
  at = put_number(at, p.seq);
  *at++ = '\t';
  if (r.ipv6) {
    at = put_ipv6_address(at, r.src6());
    *at++ = '\t';
    at = put_ipv6_address(at, r.dst6());
  } else {
    at = put_address(at, r.src);
    *at++ = '\t';
    at = put_address(at, r.dst);
  }
  // Column by column: a loop over a list of the values had them stored on
  // the stack in pairs and read back one by one, each read waiting on its
  // store.
  at = put_number_column(at, r.proto);
  at = put_number_column(at, r.srcport);
  at = put_number_column(at, r.dstport);
  at = put_number_column(at, r.bytes);
  at = put_number_column(at, r.bytesout);
  at = put_number_column(at, r.count);
  *at++ = '\t';
  at = put_time(at, static_cast<int64_t>(r.from));
  *at++ = '\t';
  at = put_time(at, static_cast<int64_t>(r.when));
  *at++ = '\t';
  *at++ = user ? '1' : '0';
  *at++ = '\t';
  at = std::copy(device.begin(), device.end(), at);
  *at++ = '\t';
  if (user) at = put_escaped(at, *user);
  *at++ = '\n';
  return at;
}

}  // namespace

bool emit_spool(const std::vector<pending_record>& records, const spool_sink& emit) {
  // The journal of a flush of millions of records goes out in writes of
  // this size: in writes of 256 KiB it cost its writer a few percent more.
  // A small spool takes a buffer of about its own size.
  constexpr size_t BUFFER_BYTES = 1024 * 1024;
  constexpr size_t LINE_BYTES_GUESS = 512;
  std::string buffer;
  buffer.resize(std::min(BUFFER_BYTES, (records.size() + 1) * LINE_BYTES_GUESS));
  size_t used = 0;
  auto put = [&](const char* text, size_t size) {
    std::memcpy(buffer.data() + used, text, size);
    used += size;
  };
  put(SPOOL_VERSION_LINE, std::strlen(SPOOL_VERSION_LINE));
  put("\n", 1);
  escaped_device devices;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + PREFETCH_AHEAD < records.size()) prefetch_record(records[i + PREFETCH_AHEAD].record);
    const pending_record& p = records[i];
    const std::string& device = devices.of(*p.record);
    const std::string* user = p.record->user();
    size_t room = spool_line_room(*p.record, device, user);
    if (used + room > buffer.size()) {
      if (!emit(std::string_view(buffer.data(), used))) return false;
      used = 0;
      if (room > buffer.size()) buffer.resize(room);
    }
    used = static_cast<size_t>(put_spool_line(buffer.data() + used, p, device, user) - buffer.data());
  }
  char end[32] = "end ";
  char* tail = put_number(end + 4, records.size());
  *tail++ = '\n';
  if (used + static_cast<size_t>(tail - end) > buffer.size()) {
    if (!emit(std::string_view(buffer.data(), used))) return false;
    used = 0;
  }
  put(end, static_cast<size_t>(tail - end));
  return emit(std::string_view(buffer.data(), used));
}


std::string format_spool(const std::vector<pending_record>& records) {
  std::string out;
  emit_spool(records, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

bool parse_spool(std::istream& in, std::vector<spooled_record>& out, std::string& error) {
  out.clear();
  std::string line;
  size_t number = 0;
  auto fail = [&](const char* why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  ++number;
  if (!std::getline(in, line) || in.eof()) return fail("no version line");
  uint64_t sum_max = 0;
  if (line == SPOOL_VERSION_LINE)
    sum_max = VERSION_2_MAX;
  else if (line == SPOOL_VERSION_1_LINE)
    sum_max = VERSION_1_MAX;
  else
    return fail("unknown version");
  for (;;) {
    ++number;
    if (!std::getline(in, line)) return fail("no end line");
    // getline leaves eof set when the last line has no LF: cut short.
    if (in.eof()) return fail("line cut short");
    if (line.starts_with("end ")) {
      size_t count = 0;
      if (!parse_number<size_t>(std::string_view(line).substr(4), 0, std::numeric_limits<size_t>::max(), count) ||
          count != out.size())
        return fail("end line does not match the records");
      if (in.peek() != std::char_traits<char>::eof()) {
        ++number;
        return fail("text after the end line");
      }
      return true;
    }
    spooled_record item;
    const char* why = nullptr;
    if (!parse_item(line, sum_max, item, why)) return fail(why);
    out.push_back(std::move(item));
  }
}

