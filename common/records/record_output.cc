/*
 * Tests writemode alone to choose the text log.
 */
#include "common/records/record_output.h"

#include <strings.h>

bool writes_text_log(const config& conf) {
  // The whole string must match: "files" gives false.
  return conf.writemode.empty() || strcasecmp(conf.writemode.c_str(), "file") == 0;
}
