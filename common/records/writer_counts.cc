#include "common/records/writer_counts.h"

#include <sys/mman.h>
#include <syslog.h>

#include <new>

#include "common/base/debug_log.h"

writer_counts* shared_writer_counts() {
  // Both copied into a child by the fork: it finds the agent's block, or
  // the agent's failure, and never maps one of its own.
  static bool tried = false;
  static writer_counts* counts = nullptr;
  if (tried) return counts;
  tried = true;
  void* block = mmap(nullptr, sizeof(writer_counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    sys_log(LOG_WARNING, "cannot share the writers' counts with the agent: %m\n");
    return nullptr;
  }
  // Never unmapped: it lives as long as the agent and its children.
  counts = new (block) writer_counts;
  return counts;
}
