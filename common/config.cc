#include "common/config.h"

std::vector<dev2line_entry> dev2line;
config_ptr cfg;

config_ptr read_config(const char*, reader_flavor) { return nullptr; }
config_ptr read_config_stream(std::istream&, reader_flavor) { return nullptr; }
