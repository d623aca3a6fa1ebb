/*
 * Finds a pair by scanning the whole table, since report may free places in the middle, and takes
 * the first free place only when no entry matches.
 */
#include "netflow/version_notice.h"

bool unsupported_versions::note(const version_exporter& exporter, uint16_t version) {
  entry* free_place = nullptr;
  for (entry& e : entries_) {
    if (!e.used) {
      if (free_place == nullptr) free_place = &e;
      continue;
    }
    if (e.version == version && e.exporter == exporter) {
      ++e.untold;
      e.active = true;
      return false;
    }
  }
  if (free_place == nullptr) {
    ++crowded_;
    return false;
  }
  *free_place = entry{exporter, version, true, true, 0};
  return true;
}
