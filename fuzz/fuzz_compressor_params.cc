// The compactor's parameter reader over arbitrary file contents: it must keep
// within its table and leave every name and value a terminated text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "compressor/params.h"
#include "compressor/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static param_table table;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> notes;
  int count = read_params(in, table, notes);
  if (count < 0 || count > PARAMS_MAX) abort();
  for (int i = 0; i < count; ++i)
    if (memchr(table.entries[i].name, '\0', PARAM_TEXT) == nullptr ||
        memchr(table.entries[i].value, '\0', PARAM_TEXT) == nullptr)
      abort();
  std::string message;
  settings_from_params(table, count, message);
  return 0;
}
