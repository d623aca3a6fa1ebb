/*
 * Names each flush by run and serial: start() picks a run above any left in the dump files, and
 * next() counts serials within it, first calling start() when no agent is set.
 */
#include "common/flush/flush_identity.h"

#include <chrono>

#include "common/records/dump_file.h"

namespace {

uint64_t microseconds_now() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

void flush_identity::start(const std::string& dumpname) {
  uint64_t run = microseconds_now();
  for (const std::string& path : {dumpname, dumpname + ".o"}) {
    const flush_id last = dump_file_flush(path);
    // Equality counts too: with 500 in the file, a clock at 500 or 300 gives 501.
    if (last.valid() && last.run >= run) run = last.run + 1;
  }
  current_ = flush_mark{};
  current_.agent = flush_agent_name(dumpname);
  current_.id.run = run;
  chains_ = chain_start::head;
}

const flush_mark& flush_identity::next(chain_start chains, const std::string& dumpname) {
  if (current_.agent.empty()) start(dumpname);
  ++current_.id.serial;
  current_.origin = new_origin();
  chains_ = chains;
  return current_;
}
