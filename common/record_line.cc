#include "common/record_line.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/fault_point.h"
#include "common/number_text.h"
#include "common/record_fields.h"

namespace {

inline void append_column(std::string& out, const char* text) {
  out.push_back('\t');
  out.append(text);
}

inline void append_number_column(std::string& out, uint64_t value) {
  out.push_back('\t');
  append_number(out, value);
}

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

void format_record_line(std::string& out, const ipdata& record, const config& conf,
                        time_t written_at) {
  const int off = conf.disabled;
  const timestamp_cache::entry& when = cached_timestamp(record.when);
  out.append(when.text, when.len);
  out.push_back('\t');
  const timestamp_cache::entry& at = cached_timestamp(written_at);
  out.append(at.text, at.len);

  if (field_shown(off, FIELD_PROTO)) append_number_column(out, record.proto);

  const bool source_local = record_source_local(record, conf);
  char host[HOST_TEXT_SIZE];
  auto source_columns = [&] {
    if (field_shown(off, FIELD_SRC)) {
      record_host_text(record, true, host);
      append_column(out, host);
    }
    if (field_shown(off, FIELD_SRCPORT)) append_column(out, "0");
  };
  auto destination_columns = [&] {
    if (field_shown(off, FIELD_DST)) {
      record_host_text(record, false, host);
      append_column(out, host);
    }
    if (field_shown(off, FIELD_DSTPORT)) append_column(out, "0");
  };
  if (source_local) {
    source_columns();
    destination_columns();
  } else {
    destination_columns();
    source_columns();
  }

  if (field_shown(off, FIELD_COUNT)) append_number_column(out, record.count);
  if (field_shown(off, FIELD_BYTES)) append_number_column(out, record.bytes);
  if (field_shown(off, FIELD_BYTESOUT)) append_number_column(out, record.bytesout);
  if (field_shown(off, FIELD_DEVNAME)) append_column(out, record.device_name().c_str());
  if (field_shown(off, FIELD_USER)) append_column(out, record.user() ? record.user()->c_str() : "unknown");
  if (field_shown(off, FIELD_LABEL)) {
    char label[RECORD_LABEL_SIZE];
    record_label(record, conf, label);
    append_column(out, label);
  }
  out.push_back('\n');
}

int write_record_lines(FILE* f, const std::vector<const ipdata*>& records, const config& conf,
                       record_clock clock) {
  std::string line;
  for (size_t i = 0; i < records.size(); ++i) {
    prefetch_record(records, i + PREFETCH_AHEAD);
    line.clear();
    format_record_line(line, *records[i], conf, clock());
    // An unbuffered glibc stream can report a refused write as done and only
    // set its error flag.
    if (fwrite(line.data(), 1, line.size(), f) != line.size() || ferror(f)) return 1;
  }
  return 0;
}

int append_record_lines(int fd, const std::vector<pending_record>& records, const config& conf,
                        record_clock clock, size_t* written) {
  *written = 0;
  // Lines go out in batches of whole lines; the end of every line in the
  // batch is kept, so that a write that stops short still tells exactly
  // which lines reached the file, and where the cut one began.
  constexpr size_t BATCH_BYTES = 64 * 1024;
  std::string batch;
  batch.reserve(BATCH_BYTES + 512);
  std::vector<size_t> ends;
  ends.reserve(BATCH_BYTES / 64);
  auto send = [&]() -> bool {
    if (fault_due("writer-cut-line")) {
      // Half the batch's lines and half of the next, as a writer killed in
      // the middle of its write leaves them.
      size_t half = ends.size() / 2;
      size_t begin = half == 0 ? 0 : ends[half - 1];
      (void)!write(fd, batch.data(), begin + (ends[half] - begin) / 2);
      fault_die();
    }
    size_t done = 0;
    size_t whole = 0;  // lines of the batch wholly within done
    while (done < batch.size()) {
      ssize_t n = write(fd, batch.data() + done, batch.size() - done);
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
    batch.clear();
    ends.clear();
    return true;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    prefetch_record(records, i + PREFETCH_AHEAD);
    format_record_line(batch, *records[i].record, conf, clock());
    ends.push_back(batch.size());
    if (batch.size() >= BATCH_BYTES && !send()) return 1;
  }
  return batch.empty() || send() ? 0 : 1;
}

int do_write_list(FILE* f, ipdata* const* list, record_clock clock) {
  if (write_record_lines(f, table_records(list), current_config(), clock_or_system(clock)) != 0) return 1;
  return fclose(f) == 0 ? 0 : 1;
}
