// Catches the system-log lines of a test through sys_log_hook, and the
// level-0 exit of the trace log through trace_fatal.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/debug_log.h"
#include "netflow/trace_log.h"

namespace nf_test {

struct log_capture {
  inline static std::vector<std::pair<int, std::string>> lines;
  inline static std::vector<int> exits;

  log_capture() {
    lines.clear();
    exits.clear();
    saved_fatal_ = trace_fatal;
    sys_log_hook = [](int priority, const char* text) { lines.emplace_back(priority, text); };
    trace_fatal = [](int status) { exits.push_back(status); };
  }
  ~log_capture() {
    sys_log_hook = nullptr;
    trace_fatal = saved_fatal_;
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

 private:
  trace_fatal_fn saved_fatal_;
};

}  // namespace nf_test
