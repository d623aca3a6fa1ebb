// Catches the system-log lines of a test, and the level-0 exit of the trace
// log through trace_fatal.
#pragma once

#include <vector>

#include "netflow/trace_log.h"
#include "tests/support/sys_log_capture.h"

namespace nf_test {

struct log_capture : test_support::sys_log_capture {
  inline static std::vector<int> exits;

  log_capture() {
    exits.clear();
    saved_fatal_ = trace_fatal;
    trace_fatal = [](int status) { exits.push_back(status); };
  }
  ~log_capture() { trace_fatal = saved_fatal_; }

 private:
  trace_fatal_fn saved_fatal_;
};

}  // namespace nf_test
