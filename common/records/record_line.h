// The text line of a traffic record, as the text log and the dump file hold
// it: the segment label helpers, the pure line formatter, and the thin layer
// that writes lines to a stream.
//
// Line: when, written-at, proto, local addr, 0, remote addr, 0, count, bytes,
// bytesout, devname, user ("unknown"), segment label; TAB-separated, LF at the
// end. Bit (1 << n) of the configuration's disabled set drops field n
// (record_fields.h) with the TAB before it; the field numbers follow the
// record's source (3, 4) and destination (5, 6), whichever column they land
// in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/records/pending_record.h"
#include "common/table/traffic_table.h"
#include "common/base/wall_clock.h"

// A label is at most "255.255.255.255/32" plus its NUL.
constexpr size_t SEGMENT_LABEL_SIZE = 19;

// -1 when addr lies outside net, else the number of one bits of its netmask.
int compute_belong(uint32_t addr, const ipnetwork& net);

// Label "a.b.c.d/n" of the first network of nets that contains addr, into out
// (at least SEGMENT_LABEL_SIZE bytes); 1 then, else 0 with out empty.
int belong_to_segment(uint32_t addr, const std::vector<ipnetwork>& nets, char* out);

// Decimal digits of value and a NUL, into out: NUMBER_TEXT_SIZE bytes hold
// any value (20 digits), and a smaller buffer any value whose digits fit it.
constexpr size_t NUMBER_TEXT_SIZE = 21;
void itoa_my(uint64_t value, char* out);

// Dotted quad of an address in network byte order into out (at least
// ADDRESS_TEXT_SIZE bytes): intoa without the shared buffer, so that the
// database writer's connections may format at the same time.
constexpr size_t ADDRESS_TEXT_SIZE = 16;
void address_text(uint32_t addr, char* out);

// "%d%02d%02d%02d%02d%02d" of the local time t, into out (at least 15 bytes
// for the years 1000 to 9999; 24 covers every int year). The text of recent
// seconds is kept per thread, so the time zone is the one of their first
// conversion.
constexpr size_t TIMESTAMP_SIZE = 24;
void format_timestamp(time_t t, char* out);

// The label of a record: the source's network, else the destination's, else
// empty. The same rule picks the local address.
void record_label(const ipdata& record, const std::vector<ipnetwork>& segment, char* out);

// Label "address/n" of the first IPv6 network of nets that contains addr,
// into out (at least IPV6_NETWORK_TEXT_SIZE bytes); 1 then, else 0 with out
// empty.
int belong_to_segment6(const ipv6_address& addr, const std::vector<ipv6_network>& nets, char* out);

// What the writers show of a record of either kind: an IPv4 record as
// always, an IPv6 record with its full addresses and the IPv6 networks.
constexpr size_t HOST_TEXT_SIZE = IPV6_TEXT_SIZE;
constexpr size_t RECORD_LABEL_SIZE = IPV6_NETWORK_TEXT_SIZE;
// Whether the record's source lies in a served network: the source is then
// the local address, else the destination is.
inline bool record_source_local(const ipdata& record, const config& conf) {
  if (record.ipv6) [[unlikely]]
    return on_ipv6_netlist(record.src6(), conf.segment6);
  return onnetlist(record.src, conf.segment) != 0;
}
// The text of the record's source (or destination) into out (HOST_TEXT_SIZE bytes).
inline void record_host_text(const ipdata& record, bool source, char* out) {
  if (record.ipv6) [[unlikely]]
    ipv6_text(source ? record.src6() : record.dst6(), out);
  else
    address_text(source ? record.src : record.dst, out);
}
// The label by the rule above, into out (RECORD_LABEL_SIZE bytes).
void record_label(const ipdata& record, const config& conf, char* out);

// The lines of records under one configuration: what every line shares
// (the labels of the served IPv4 networks) is made once, and each line is
// written in place, its room reckoned first. The configuration must outlive
// the format.
class record_line_format {
 public:
  explicit record_line_format(const config& conf);

  // The most bytes put writes for the record.
  size_t room(const ipdata& record) const;

  // Writes the line of the record (LF included) at at, which has room(record)
  // bytes; returns its end. Pure.
  char* put(char* at, const ipdata& record, time_t written_at) const;

 private:
  // The first served IPv4 network that holds addr (its place in the
  // configuration's list), or -1.
  int network_of(uint32_t addr) const;

  const config& conf_;
  std::vector<std::string> labels_;  // "a.b.c.d/n" of each served IPv4 network
};

// Appends the line of one record (LF included) to out. Pure.
void format_record_line(std::string& out, const ipdata& record, const config& conf,
                        time_t written_at);

// Writes the lines of records to the stream in order, reading the clock again
// for every line. Stops at the first failed write and returns 1; 0 when every
// line went out. Does not close f.
int write_record_lines(FILE* f, const std::vector<const ipdata*>& records, const config& conf,
                       record_clock clock);

// A writer's text log takes its lines in writes of about this many bytes: a
// flush writes millions of lines, and in writes of 64 KiB a writer spent
// about 7 % more on them (the kernel's writes to the file most of it).
constexpr size_t LINE_BLOCK_BYTES = 1024 * 1024;

// The lines of the writer's records onto a descriptor opened for appending
// (the text log), with exact accounting:
// *written counts the lines that reached the file whole. A line cut short by
// a failed write is cut off again (the file is truncated to where the line
// began), so the file only ever holds whole lines. The lines go out in
// writes of about LINE_BLOCK_BYTES of whole lines. Returns 0 or 1 as above,
// with errno of the failure.
int append_record_lines(int fd, const std::vector<pending_record>& records, const config& conf,
                        record_clock clock, size_t* written);

// One line per record of the table (bucket order, chain order) to f with the
// configuration record conf, written at the time clock gives, then closes f
// in every case. 0 when every line was written and the close succeeded; 1 at
// the first failed write (no further line is written; errno is the write's)
// or when the close fails.
int do_write_list(FILE* f, ipdata* const* list, const config& conf, record_clock clock = system_clock_now);
