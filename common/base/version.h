// What -V and --version print: the program's name and the release, then one
// line per library the program links, as the library itself names its
// version.
#pragma once

#include <string>

// The release of the build (the project's version).
const char* tollmark_version();

// "<program> (Tollmark) <release>\n", then the line of each library given
// (null or empty ones left out), then libdbi's, each with its line end.
std::string version_text(const char* program, const char* library_line = nullptr);
