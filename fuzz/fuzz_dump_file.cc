// The dump file's reader over arbitrary file contents: the report command
// reads an agent's dump file, where anything may stand. The first byte
// chooses the columns "disable" drops.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <arpa/inet.h>

#include "common/records/dump_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static config conf = [] {
    config c;
    ipnetwork n;
    n.netnumber = inet_addr("10.0.0.0");
    n.netmask = inet_addr("255.0.0.0");
    c.segment = {n};
    ipv6_network n6;
    parse_ipv6_network("2001:db8::/32", n6);
    c.segment6 = {n6};
    return c;
  }();
  if (size == 0) return 0;
  // Fields 2 to 12 from the first byte's bits and a second look at it.
  conf.disabled = (data[0] & 0x7f) << 2 | (data[0] & 0x80 ? 1 << 9 | 1 << 12 : 0);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  dump_header header;
  std::string why;
  if (!read_dump_header(in, header, why)) return 0;
  dump_tally tally;
  uint64_t seen = 0;
  read_dump_records(in, header.version, conf,
                    [&](const dump_record& r) {
                      ++seen;
                      if (r.pending != (r.seq != 0)) __builtin_trap();
                    },
                    tally);
  if (seen != tally.active + tally.pending || tally.problems.size() > DUMP_PROBLEMS_KEPT) __builtin_trap();
  return 0;
}
