/*
 * Builds the version text from the program's name, the release, an optional library line and what
 * libdbi reports of itself.
 */
#include "common/base/version.h"

#include <dbi/dbi.h>

const char* tollmark_version() { return TOLLMARK_VERSION; }

std::string version_text(const char* program, const char* library_line) {
  std::string text = std::string(program) + " (Tollmark) " + tollmark_version() + "\n";
  if (library_line != nullptr && *library_line != '\0') text += std::string(library_line) + "\n";
  text += std::string(dbi_version()) + "\n";
  return text;
}
