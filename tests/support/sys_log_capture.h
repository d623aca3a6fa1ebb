// Catches the system-log lines of a test through sys_log_hook, each with its
// priority and the text as the operator reads it. One capture at a time; the
// hook is released when it goes.
#pragma once

#include <string>
#include <vector>

#include "common/base/debug_log.h"

namespace test_support {

struct log_line {
  int priority;
  std::string text;
};

class sys_log_capture {
 public:
  sys_log_capture() {
    current_ = this;
    sys_log_hook() = keep;
  }
  ~sys_log_capture() {
    sys_log_hook() = nullptr;
    current_ = nullptr;
  }
  sys_log_capture(const sys_log_capture&) = delete;
  sys_log_capture& operator=(const sys_log_capture&) = delete;

  bool has(int priority, const std::string& text) const {
    for (const log_line& l : lines)
      if (l.priority == priority && l.text == text) return true;
    return false;
  }

  std::vector<log_line> lines;

 private:
  static void keep(int priority, const char* text) {
    if (current_ != nullptr) current_->lines.push_back({priority, text});
  }
  inline static sys_log_capture* current_ = nullptr;
};

}  // namespace test_support
