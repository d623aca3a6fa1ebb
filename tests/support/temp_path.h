// Names for the tests' own files and directories under $TMPDIR (/tmp when
// it is not set), as mkdtemp and mkstemp templates.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

// "$TMPDIR/NAME" with NAME ending in XXXXXX.
inline std::string temp_template(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/" + name;
}

}  // namespace test_support
