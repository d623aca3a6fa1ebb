#include "common/flush/flush_identity.h"

#include <algorithm>
#include <chrono>

#include "common/config/config.h"
#include "common/records/dump_file.h"

namespace {

flush_mark current;
chain_start current_chains = chain_start::head;

uint64_t microseconds_now() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

void flush_identity_start(const std::string& dumpname) {
  uint64_t run = microseconds_now();
  for (const std::string& path : {dumpname, dumpname + ".o"}) {
    const flush_id last = dump_file_flush(path);
    if (last.valid() && last.run >= run) run = last.run + 1;
  }
  current = flush_mark{};
  current.agent = flush_agent_name(dumpname);
  current.id.run = run;
  current_chains = chain_start::head;
}

const flush_mark& next_flush_mark(chain_start chains) {
  if (current.agent.empty()) flush_identity_start(current_config().dumpname);
  ++current.id.serial;
  current.origin = new_origin();
  current_chains = chains;
  return current;
}

const flush_mark& current_flush_mark() { return current; }

chain_start current_flush_chains() { return current_chains; }
