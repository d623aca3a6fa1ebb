// What the debug log receives at a given level while an action runs.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "common/base/debug_log.h"
#include "tests/support/memory_stream.h"

namespace test_support {

template <typename Action>
std::string debug_output(int level, Action&& action) {
  memory_stream log;
  FILE* saved_file = dbg_file().lend(log.file());
  int saved_level = debug_level();
  debug_level() = level;
  std::forward<Action>(action)();
  dbg_file().lend(saved_file);
  debug_level() = saved_level;
  return log.text();
}

}  // namespace test_support
