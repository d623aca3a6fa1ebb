#include "common/record_line.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Field numbers of the line, as the "disable" keyword names them.
enum line_field : int {
  F_PROTO = 2,
  F_SRC = 3,
  F_SRCPORT = 4,
  F_DST = 5,
  F_DSTPORT = 6,
  F_COUNT = 7,
  F_BYTES = 8,
  F_BYTESOUT = 9,
  F_DEVNAME = 10,
  F_USER = 11,
  F_LABEL = 12,
};

inline bool on(int disabled, int field) { return (disabled & (1 << field)) == 0; }

inline void append_number(std::string& out, uint32_t value) {
  char digits[11];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // ten digits always fit
  out.append(digits, end);
}

inline void append_column(std::string& out, const char* text) {
  out.push_back('\t');
  out.append(text);
}

inline void append_number_column(std::string& out, uint32_t value) {
  out.push_back('\t');
  append_number(out, value);
}

time_t system_clock_now() { return time(nullptr); }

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

void itoa_my(uint32_t value, char* out) {
  auto [end, ec] = std::to_chars(out, out + 10, value);
  (void)ec;
  *end = '\0';
}

void address_text(uint32_t addr, char* out) {
  const auto* octet = reinterpret_cast<const unsigned char*>(&addr);
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    p = std::to_chars(p, p + 3, octet[i]).ptr;
  }
  *p = '\0';
}

int belong_to_segment(uint32_t addr, const std::vector<ipnetwork>& nets, char* out) {
  for (const ipnetwork& net : nets) {
    int bits = compute_belong(addr, net);
    if (bits < 0) continue;
    address_text(net.netnumber, out);
    size_t len = strlen(out);
    out[len] = '/';
    itoa_my(static_cast<uint32_t>(bits), out + len + 1);
    return 1;
  }
  out[0] = '\0';
  return 0;
}

void format_timestamp(time_t t, char* out) {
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

void record_label(const ipdata& record, const std::vector<ipnetwork>& segment, char* out) {
  if (belong_to_segment(record.src, segment, out) == 0) belong_to_segment(record.dst, segment, out);
}

void format_record_line(std::string& out, const ipdata& record, const config& conf,
                        time_t written_at) {
  const int off = conf.disabled;
  char stamp[TIMESTAMP_SIZE];
  format_timestamp(record.when, stamp);
  out.append(stamp);
  format_timestamp(written_at, stamp);
  append_column(out, stamp);

  if (on(off, F_PROTO)) append_number_column(out, record.proto);

  const bool source_local = onnetlist(record.src, conf.segment) != 0;
  char quad[ADDRESS_TEXT_SIZE];
  auto source_columns = [&] {
    if (on(off, F_SRC)) {
      address_text(record.src, quad);
      append_column(out, quad);
    }
    if (on(off, F_SRCPORT)) append_column(out, "0");
  };
  auto destination_columns = [&] {
    if (on(off, F_DST)) {
      address_text(record.dst, quad);
      append_column(out, quad);
    }
    if (on(off, F_DSTPORT)) append_column(out, "0");
  };
  if (source_local) {
    source_columns();
    destination_columns();
  } else {
    destination_columns();
    source_columns();
  }

  if (on(off, F_COUNT)) append_number_column(out, record.count);
  if (on(off, F_BYTES)) append_number_column(out, record.bytes);
  if (on(off, F_BYTESOUT)) append_number_column(out, record.bytesout);
  if (on(off, F_DEVNAME)) append_column(out, record.devname.c_str());
  if (on(off, F_USER)) append_column(out, record.has_user ? record.user.c_str() : "unknown");
  if (on(off, F_LABEL)) {
    char label[SEGMENT_LABEL_SIZE];
    record_label(record, conf.segment, label);
    append_column(out, label);
  }
  out.push_back('\n');
}

int write_record_lines(FILE* f, const std::vector<const ipdata*>& records, const config& conf,
                       line_clock clock) {
  std::string line;
  for (const ipdata* record : records) {
    line.clear();
    format_record_line(line, *record, conf, clock());
    // An unbuffered glibc stream can report a refused write as done and only
    // set its error flag.
    if (fwrite(line.data(), 1, line.size(), f) != line.size() || ferror(f)) return 1;
  }
  return 0;
}

int append_record_lines(int fd, const std::vector<const ipdata*>& records, const config& conf,
                        line_clock clock, size_t* written) {
  *written = 0;
  std::string line;
  for (const ipdata* record : records) {
    line.clear();
    format_record_line(line, *record, conf, clock());
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0) errno = EIO;
        if (done > 0) {
          // The record is written whole later; should the cut fail, the
          // fragment stays behind as a short line.
          int saved = errno;
          (void)cut_fragment(fd, done);
          errno = saved;
        }
        return 1;
      }
    }
    ++*written;
  }
  return 0;
}

std::vector<const ipdata*> table_records(ipdata* const* list) {
  std::vector<const ipdata*> records;
  for (int bucket = 0; bucket < TABLE_BUCKETS; ++bucket)
    for (const ipdata* r = list[bucket]; r != nullptr; r = r->next) records.push_back(r);
  return records;
}

int do_write_list(FILE* f, ipdata* const* list) {
  static const config defaults;
  const config& conf = cfg ? *cfg : defaults;
  if (write_record_lines(f, table_records(list), conf, system_clock_now) != 0) return 1;
  return fclose(f) == 0 ? 0 : 1;
}
