// Arbitrary file contents through the configuration reader of both agents.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/config/config.h"
#include "common/base/debug_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sys_log_hook = [](int, const char*) {};
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow, reader_flavor::tollreport}) {
    std::istringstream in(text);
    config_reading reading = read_config_stream(in, flavor);
    // A rejection always says why: the agents put it in their error line.
    if (!reading.record && reading.reason.empty()) __builtin_trap();
    log_config_messages(reading);
    if (reading.record) {
      config_ptr conf = take_config_reading(std::move(reading));
      // Touch what the agents read first, so a half-built record shows up.
      volatile size_t n = conf->filename.size() + conf->dumpname.size() + conf->debugname.size() +
                          conf->promisc.size() + conf->segment.size();
      (void)n;
    }
  }
  // The tollflow flavour grows the line list with each accepted reading.
  dev2line.clear();
  return 0;
}
