#include "common/records/record_line.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/base/fault_point.h"
#include "common/base/number_text.h"
#include "common/table/record_fields.h"
#include "common/base/unique_file.h"

namespace {

inline void prefetch_record(const std::vector<const ipdata*>& records, size_t i) {
  if (i < records.size()) prefetch_record(records[i]);
}

inline void prefetch_record(const std::vector<pending_record>& records, size_t i) {
  if (i < records.size()) prefetch_record(records[i].record);
}

// O_APPEND put the fragment of a failed line at the end of the file.
bool cut_fragment(int fd, size_t fragment) {
  off_t end = lseek(fd, 0, SEEK_END);
  return end >= static_cast<off_t>(fragment) && ftruncate(fd, end - static_cast<off_t>(fragment)) == 0;
}

}  // namespace

int compute_belong(uint32_t addr, const ipnetwork& net) {
  if ((addr & net.netmask) != net.netnumber) return -1;
  return std::popcount(net.netmask);
}

void itoa_my(uint64_t value, char* out) {
  char digits[NUMBER_DIGITS_MAX];
  const size_t len = static_cast<size_t>(put_number(digits, value) - digits);
  std::memcpy(out, digits, len);
  out[len] = '\0';
}

void address_text(uint32_t addr, char* out) { *put_address(out, addr) = '\0'; }

int belong_to_segment(uint32_t addr, const std::vector<ipnetwork>& nets, char* out) {
  for (const ipnetwork& net : nets) {
    int bits = compute_belong(addr, net);
    if (bits < 0) continue;
    address_text(net.netnumber, out);
    size_t len = strlen(out);
    out[len] = '/';
    itoa_my(static_cast<uint64_t>(bits), out + len + 1);
    return 1;
  }
  out[0] = '\0';
  return 0;
}

namespace {

void convert_timestamp(time_t t, char* out) {
  struct tm tm {};
  localtime_r(&t, &tm);
  // "%d%02d%02d%02d%02d%02d"; localtime keeps the five small fields in 0..60.
  char* p = std::to_chars(out, out + 11, tm.tm_year + 1900).ptr;
  for (int two : {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}) {
    *p++ = static_cast<char>('0' + two / 10 % 10);
    *p++ = static_cast<char>('0' + two % 10);
  }
  *p = '\0';
}

// A flush writes two stamps a line for many thousands of lines, and their
// seconds fall within a few minutes: the conversion of each second is kept,
// direct-mapped by its low bits, per thread (the database writer formats on
// several). An entry holds the exact second, so a hit gives the text that
// the conversion would give.
struct timestamp_cache {
  static constexpr size_t SIZE = 512;
  struct entry {
    time_t t;
    uint8_t len;  // 0: empty
    char text[TIMESTAMP_SIZE];
  };
  entry entries[SIZE];
};

thread_local timestamp_cache stamps;

const timestamp_cache::entry& cached_timestamp(time_t t) {
  timestamp_cache::entry& e = stamps.entries[static_cast<size_t>(t) & (timestamp_cache::SIZE - 1)];
  if (e.len == 0 || e.t != t) {
    convert_timestamp(t, e.text);
    e.t = t;
    e.len = static_cast<uint8_t>(strlen(e.text));
  }
  return e;
}

}  // namespace

void format_timestamp(time_t t, char* out) {
  const timestamp_cache::entry& e = cached_timestamp(t);
  std::memcpy(out, e.text, e.len + 1u);
}

void record_label(const ipdata& record, const std::vector<ipnetwork>& segment, char* out) {
  if (belong_to_segment(record.src, segment, out) == 0) belong_to_segment(record.dst, segment, out);
}

int belong_to_segment6(const ipv6_address& addr, const std::vector<ipv6_network>& nets, char* out) {
  for (const ipv6_network& net : nets) {
    if (!on_ipv6_net(addr, net)) continue;
    char* at = put_ipv6_address(out, net.number);
    *at++ = '/';
    itoa_my(static_cast<uint64_t>(net.prefix), at);
    return 1;
  }
  out[0] = '\0';
  return 0;
}

void record_label(const ipdata& record, const config& conf, char* out) {
  if (!record.ipv6) {
    record_label(record, conf.segment, out);
    return;
  }
  if (belong_to_segment6(record.src6(), conf.segment6, out) == 0)
    belong_to_segment6(record.dst6(), conf.segment6, out);
}

record_line_format::record_line_format(const config& conf) : conf_(conf) {
  labels_.reserve(conf.segment.size());
  for (const ipnetwork& net : conf.segment) {
    char label[SEGMENT_LABEL_SIZE];
    char* at = put_address(label, net.netnumber);
    *at++ = '/';
    at = put_number(at, static_cast<uint64_t>(std::popcount(net.netmask)));
    labels_.emplace_back(label, at);
  }
}

int record_line_format::network_of(uint32_t addr) const {
  const std::vector<ipnetwork>& nets = conf_.segment;
  for (size_t i = 0; i < nets.size(); ++i)
    if (onnet(addr, nets[i])) return static_cast<int>(i);
  return -1;
}

namespace {

// Two stamps, protocol, two hosts and two ports, three numbers, the user's
// "unknown", the label, the TABs and the LF: every column but the device's
// and the user's own text at its widest.
constexpr size_t LINE_FIXED_ROOM = 2 * TIMESTAMP_SIZE + 2 * HOST_TEXT_SIZE + 3 * NUMBER_DIGITS_MAX +
                                   NUMBER_TEXT_SIZE + RECORD_LABEL_SIZE + sizeof "unknown" + 32;

inline char* put_text(char* at, const char* text, size_t size) {
  std::memcpy(at, text, size);
  return at + size;
}

inline char* put_column(char* at, const char* text, size_t size) {
  *at++ = '\t';
  return put_text(at, text, size);
}

inline char* put_host(char* at, const ipdata& record, bool source) {
  if (record.ipv6) [[unlikely]]
    return put_ipv6_address(at, source ? record.src6() : record.dst6());
  return put_address(at, source ? record.src : record.dst);
}

// A stamp's text is copied whole, TIMESTAMP_SIZE bytes, which the line's
// room holds: a copy of fixed size is a few moves, where one of the stamp's
// own length became a string instruction slow to start.
inline char* put_stamp(char* at, time_t t) {
  const timestamp_cache::entry& e = cached_timestamp(t);
  std::memcpy(at, e.text, TIMESTAMP_SIZE);
  return at + e.len;
}

}  // namespace

size_t record_line_format::room(const ipdata& record) const {
  return LINE_FIXED_ROOM + record.device_name().size() + (record.user() ? record.user()->size() : 0);
}

char* record_line_format::put(char* at, const ipdata& record, time_t written_at) const {
  const int off = conf_.disabled;
  at = put_stamp(at, record.when);
  *at++ = '\t';
  at = put_stamp(at, written_at);

  if (field_shown(off, FIELD_PROTO)) at = put_number_column(at, record.proto);

  // The source's network decides both which address is the local one and,
  // before the destination's, the label.
  int source_net = -1;
  bool source_local;
  if (record.ipv6) [[unlikely]] {
    source_local = record_source_local(record, conf_);
  } else {
    source_net = network_of(record.src);
    source_local = source_net >= 0;
  }
  auto source_columns = [&] {
    if (field_shown(off, FIELD_SRC)) {
      *at++ = '\t';
      at = put_host(at, record, true);
    }
    if (field_shown(off, FIELD_SRCPORT)) at = put_column(at, "0", 1);
  };
  auto destination_columns = [&] {
    if (field_shown(off, FIELD_DST)) {
      *at++ = '\t';
      at = put_host(at, record, false);
    }
    if (field_shown(off, FIELD_DSTPORT)) at = put_column(at, "0", 1);
  };
  if (source_local) {
    source_columns();
    destination_columns();
  } else {
    destination_columns();
    source_columns();
  }

  if (field_shown(off, FIELD_COUNT)) at = put_number_column(at, record.count);
  if (field_shown(off, FIELD_BYTES)) at = put_number_column(at, record.bytes);
  if (field_shown(off, FIELD_BYTESOUT)) at = put_number_column(at, record.bytesout);
  if (field_shown(off, FIELD_DEVNAME)) {
    const std::string& device = record.device_name();
    at = put_column(at, device.data(), device.size());
  }
  if (field_shown(off, FIELD_USER)) {
    if (const std::string* user = record.user())
      at = put_column(at, user->data(), user->size());
    else
      at = put_column(at, "unknown", sizeof "unknown" - 1);
  }
  if (field_shown(off, FIELD_LABEL)) {
    *at++ = '\t';
    if (record.ipv6) [[unlikely]] {
      char label[RECORD_LABEL_SIZE];
      record_label(record, conf_, label);
      at = put_text(at, label, strlen(label));
    } else {
      const int net = source_net >= 0 ? source_net : network_of(record.dst);
      if (net >= 0) at = put_text(at, labels_[static_cast<size_t>(net)].data(), labels_[static_cast<size_t>(net)].size());
    }
  }
  *at++ = '\n';
  return at;
}

void format_record_line(std::string& out, const ipdata& record, const config& conf, time_t written_at) {
  const record_line_format format(conf);
  const size_t used = out.size();
  out.resize(used + format.room(record));
  char* end = format.put(out.data() + used, record, written_at);
  out.resize(static_cast<size_t>(end - out.data()));
}

namespace {

// A block of whole lines written in place: room for the next line is made
// before it is written.
class line_block {
 public:
  // Full from bytes on.
  explicit line_block(size_t bytes) : bytes_(bytes), text_(bytes + LINE_FIXED_ROOM, '\0') {}
  // Room for size more bytes; false when the block must go out first.
  bool fits(size_t size) const { return used_ + size <= text_.size(); }
  bool full() const { return used_ >= bytes_; }
  // Only for an empty block: a line longer than any block so far.
  void grow(size_t size) {
    if (size > text_.size()) text_.resize(size);
  }
  char* end() { return text_.data() + used_; }
  void set_end(char* end) { used_ = static_cast<size_t>(end - text_.data()); }
  const char* data() const { return text_.data(); }
  size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  size_t bytes_;
  std::string text_;
  size_t used_ = 0;
};

}  // namespace

int write_record_lines(FILE* f, const std::vector<const ipdata*>& records, const config& conf,
                       record_clock clock) {
  const record_line_format format(conf);
  line_block line(0);  // one line at a time
  for (size_t i = 0; i < records.size(); ++i) {
    prefetch_record(records, i + PREFETCH_AHEAD);
    const ipdata& record = *records[i];
    line.clear();
    line.grow(format.room(record));
    line.set_end(format.put(line.end(), record, clock()));
    // An unbuffered glibc stream can report a refused write as done and only
    // set its error flag.
    if (fwrite(line.data(), 1, line.size(), f) != line.size() || ferror(f)) return 1;
  }
  return 0;
}

int append_record_lines(int fd, const std::vector<pending_record>& records, const config& conf,
                        record_clock clock, size_t* written) {
  *written = 0;
  const record_line_format format(conf);
  // Lines go out in blocks of whole lines; the end of every line in the
  // block is kept, so that a write that stops short still tells exactly
  // which lines reached the file, and where the cut one began.
  line_block block(LINE_BLOCK_BYTES);
  std::vector<size_t> ends;
  ends.reserve(LINE_BLOCK_BYTES / 64);
  auto send = [&]() -> bool {
    const char* data = block.data();
    if (fault_due("writer-cut-line")) {
      // Half the block's lines and half of the next, as a writer killed in
      // the middle of its write leaves them.
      size_t half = ends.size() / 2;
      size_t begin = half == 0 ? 0 : ends[half - 1];
      (void)!write(fd, data, begin + (ends[half] - begin) / 2);
      fault_die();
    }
    size_t done = 0;
    size_t whole = 0;  // lines of the block wholly within done
    while (done < block.size()) {
      ssize_t n = write(fd, data + done, block.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        while (whole < ends.size() && ends[whole] <= done) ++whole;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0) errno = EIO;
        *written += whole;
        size_t fragment = done - (whole == 0 ? 0 : ends[whole - 1]);
        if (fragment > 0) {
          // The record is written whole later; should the cut fail, the
          // fragment stays behind as a short line.
          int saved = errno;
          (void)cut_fragment(fd, fragment);
          errno = saved;
        }
        return false;
      }
    }
    *written += ends.size();
    block.clear();
    ends.clear();
    return true;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    prefetch_record(records, i + PREFETCH_AHEAD);
    const ipdata& record = *records[i].record;
    const size_t room = format.room(record);
    if (!block.fits(room)) {
      if (block.size() != 0 && !send()) return 1;
      block.grow(room);
    }
    block.set_end(format.put(block.end(), record, clock()));
    ends.push_back(block.size());
    if (block.full() && !send()) return 1;
  }
  return block.size() == 0 || send() ? 0 : 1;
}

int do_write_list(FILE* f, ipdata* const* list, const config& conf, record_clock clock) {
  unique_file stream(f);
  if (write_record_lines(stream.get(), table_records(list), conf, clock_or_system(clock)) != 0) {
    const int saved = errno;
    stream.reset();
    errno = saved;
    return 1;
  }
  return close_file(stream) == 0 ? 0 : 1;
}
