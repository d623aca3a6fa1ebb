// The owner of a stdio stream: closed when the owner goes. A stream whose
// close must be checked (the data may not have reached the file) is closed
// with close_file() instead.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Closes the stream now: 0, or EOF with errno when the buffered data could
// not be written or the close failed. The owner is empty afterwards.
inline int close_file(unique_file& f) { return f ? std::fclose(f.release()) : 0; }
