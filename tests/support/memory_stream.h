// A FILE* whose text a test reads back. What open_memstream collected is
// final only once the stream is closed, so text() closes it first.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

class memory_stream {
 public:
  memory_stream() : file_(open_memstream(&buffer_, &size_)) {}
  ~memory_stream() {
    close();
    std::free(buffer_);
  }
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;

  FILE* file() const { return file_; }
  std::string text() {
    close();
    return buffer_ != nullptr ? std::string(buffer_, size_) : std::string();
  }

 private:
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

}  // namespace test_support
