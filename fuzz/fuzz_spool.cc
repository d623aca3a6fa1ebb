// The spool reader over arbitrary file contents: a spool is read back from
// disk, where anything may have happened to it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/name_table.h"
#include "common/records/spool_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<spooled_record> records;
  std::string error;
  if (parse_spool(in, records, error)) {
    // What parses must come back the same when written again.
    std::vector<pending_record> pending = pending_from(records);
    std::istringstream again(format_spool(pending));
    std::vector<spooled_record> reread;
    if (!parse_spool(again, reread, error) || reread.size() != records.size()) __builtin_trap();
  }
  // The records are gone: their names go as they would at the agent's next
  // flush, so that a long run does not keep every name it ever made.
  records.clear();
  device_names().sweep();
  user_names().sweep();
  return 0;
}
