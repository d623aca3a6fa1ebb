// The text log's progress file over arbitrary contents: it is read back from
// disk after a writer died, where anything may have happened to it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/textlog/log_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  log_progress progress;
  std::string error;
  if (parse_log_progress(in, progress, error)) {
    // What parses must come back the same when written again.
    std::istringstream again(format_log_progress(progress));
    log_progress reread;
    if (!parse_log_progress(again, reread, error) || reread.writing != progress.writing ||
        reread.offset != progress.offset || !(reread.appending == progress.appending) ||
        !(reread.done.runs() == progress.done.runs()))
      __builtin_trap();
    // The records a dead writer wrote whole are a prefix of its runs.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, progress.offset}) (void)leading_records(progress.appending, n);
  }
  return 0;
}
