// The configuration reader shared by both agents. A line is read in pieces of
// at most 1023 characters (the size of the reader's line buffer), stripped of
// comment and white space, split into keyword and value, and applied to a
// fresh record; the file is accepted only when every line is and the end
// checks pass.
#include "common/config.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>

#include "common/debug_log.h"

std::vector<dev2line_entry> dev2line;
config_ptr cfg;

const config& default_config() {
  static const config defaults;
  return defaults;
}

namespace {

// The C locale's white space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_keyword(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One piece of a line as a 1024-byte line buffer holds it: up to and including
// the newline, at most 1023 characters. False at the end of the input.
bool next_piece(std::streambuf* in, std::string& piece) {
  piece.clear();
  while (piece.size() < 1023) {
    int c = in->sbumpc();
    if (c == std::char_traits<char>::eof()) return !piece.empty();
    piece.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return true;
}

// Comment, newline and surrounding white space removed. A NUL byte ends the
// text as it would end a C string.
std::string_view significant_part(const std::string& piece) {
  std::string_view text(piece);
  text = text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
  text = text.substr(0, text.find('#'));
  size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A decimal integer from the start of the text as atoi reads it, held to the
// range of int instead of wrapping.
int number(std::string_view value) {
  std::string text(value);
  long n = strtol(text.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// A count written as decimal digits alone, up to the largest 32-bit value;
// false for anything else (a sign, other characters, no digits, too large).
bool count(std::string_view value, uint32_t& n) {
  if (value.empty() || value.size() > 10) return false;
  uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  n = static_cast<uint32_t>(v);
  return true;
}

// The system's address parser: 255.255.255.255 for text that is no address.
uint32_t address(std::string_view value) {
  std::string text(value);
  return inet_addr(text.c_str());
}

// First word (up to a blank or tab) and the rest after the blanks and tabs.
std::pair<std::string_view, std::string_view> two_words(std::string_view value) {
  size_t end = 0;
  while (end < value.size() && !is_blank(value[end])) ++end;
  size_t rest = end;
  while (rest < value.size() && is_blank(value[rest])) ++rest;
  return {value.substr(0, end), value.substr(rest)};
}

// Four dot-separated integers with base detection, each cut to 8 bits. False
// when fewer than four parts can be read.
bool host(std::string_view value, uint32_t& addr) {
  std::string text(value);
  const char* p = text.c_str();
  unsigned char octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    char* end = nullptr;
    long part = strtol(p, &end, 0);
    if (end == p) return false;
    octets[i] = static_cast<unsigned char>(part & 0xFF);
    p = end;
  }
  std::memcpy(&addr, octets, sizeof addr);
  return true;
}

class reader {
 public:
  explicit reader(reader_flavor flavor)
      : flavor_(flavor),
        // tolleth starts every reading from level 0; tollflow keeps the level
        // of the previous reading when the file has no "debug" line.
        debug_level_(flavor == reader_flavor::tolleth ? 0 : ::debug_level) {}

  config_ptr read(std::istream& in);

 private:
  // Both messages go to the operator in tollflow; tolleth keeps them at debug.
  int rejection_priority() const { return flavor_ == reader_flavor::tollflow ? LOG_ERR : LOG_DEBUG; }

  bool apply(std::string_view keyword, std::string_view value, int line_number);
  bool network(std::string_view keyword, std::string_view value, int line_number, ipnetwork& net);
  bool end_checks();
  void commit();

  reader_flavor flavor_;
  config_ptr record_;
  int debug_level_;
  std::vector<dev2line_entry> new_lines_;  // "line" entries in file order
};

config_ptr reader::read(std::istream& in) {
  record_.reset(new (std::nothrow) config);
  if (!record_) return nullptr;
  record_->ignoremask = address("255.255.255.255");

  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return nullptr;
  std::string piece;
  piece.reserve(1024);
  int line_number = 0;
  while (next_piece(buffer, piece)) {
    ++line_number;
    std::string_view text = significant_part(piece);
    if (text.empty()) continue;
    size_t sep = 0;
    while (sep < text.size() && text[sep] != '=' && !is_blank(text[sep])) ++sep;
    std::string_view keyword = text.substr(0, sep);
    size_t value_begin = sep < text.size() ? sep + 1 : sep;
    while (value_begin < text.size() && is_space(text[value_begin])) ++value_begin;
    if (!apply(keyword, text.substr(value_begin), line_number)) return nullptr;
  }

  if (!end_checks()) return nullptr;
  // Lists were filled in file order; the record holds them head first.
  config& c = *record_;
  std::reverse(c.ignorenet.begin(), c.ignorenet.end());
  std::reverse(c.dontignore.begin(), c.dontignore.end());
  std::reverse(c.promisc.begin(), c.promisc.end());
  std::reverse(c.notdev.begin(), c.notdev.end());
  std::reverse(c.segment.begin(), c.segment.end());
  std::reverse(c.excludenamelookup.begin(), c.excludenamelookup.end());
  std::reverse(c.headers.begin(), c.headers.end());
  std::reverse(c.hostlist.begin(), c.hostlist.end());
  std::reverse(c.iflist.begin(), c.iflist.end());
  commit();
  return std::move(record_);
}

// The process-wide values change only with an accepted file, so a rejected
// reread leaves the running agent's debug level and line list as they were.
void reader::commit() {
  std::vector<dev2line_entry> lines;
  lines.reserve(new_lines_.size() + (flavor_ == reader_flavor::tollflow ? ::dev2line.size() : 0));
  for (auto it = new_lines_.rbegin(); it != new_lines_.rend(); ++it) lines.push_back(std::move(*it));
  if (flavor_ == reader_flavor::tollflow)
    for (dev2line_entry& entry : ::dev2line) lines.push_back(std::move(entry));
  ::dev2line = std::move(lines);
  ::debug_level = debug_level_;
}

// A network is two addresses; a lone address has no mask to take, and
// guessing one would silently count or ignore the wrong traffic.
bool reader::network(std::string_view keyword, std::string_view value, int line_number,
                     ipnetwork& net) {
  auto [number_text, mask_text] = two_words(value);
  if (mask_text.empty()) {
    sys_log(LOG_ERR, "config file: %.*s needs a network number and a netmask in line %d\n",
            static_cast<int>(keyword.size()), keyword.data(), line_number);
    return false;
  }
  net.netnumber = address(number_text);
  net.netmask = address(mask_text);
  return true;
}

// Appends to a list; an element that cannot be allocated is skipped.
template <typename T>
bool append(std::vector<T>& list, T element) {
  try {
    list.push_back(std::move(element));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool reader::apply(std::string_view keyword, std::string_view value, int line_number) {
  config& c = *record_;
  auto is = [&](const char* name) { return same_keyword(keyword, name); };
  auto text_arg = [&](std::string& field) { field.assign(value); };

  if (is("flush")) {
    c.flush = number(value);
    sys_log(LOG_DEBUG, "config: set flushing to %d\n", c.flush);
  } else if (is("fdelay")) {
    c.fdelay = number(value);
    sys_log(LOG_DEBUG, "config: set fdelay to %d\n", c.fdelay);
  } else if (is("writemode")) {
    text_arg(c.writemode);
    sys_log(LOG_DEBUG, "config: set writemode to %s\n", c.writemode.c_str());
  } else if (is("serveraddress")) {
    text_arg(c.serveraddress);
    sys_log(LOG_DEBUG, "config: set serveraddress to %s\n", c.serveraddress.c_str());
  } else if (is("mysqluser")) {
    text_arg(c.mysqluser);
    sys_log(LOG_DEBUG, "config: set mysqluser to %s\n", c.mysqluser.c_str());
  } else if (is("mysqlpassword")) {
    text_arg(c.mysqlpassword);
    sys_log(LOG_DEBUG, "config: set mysqlpassword (not shown)\n");
  } else if (is("mysqldatabase")) {
    text_arg(c.mysqldatabase);
    sys_log(LOG_DEBUG, "config: set mysqldatabase to %s\n", c.mysqldatabase.c_str());
  } else if (is("actuality")) {
    int n = number(value);
    c.actuality = static_cast<uint32_t>(n);
    sys_log(LOG_DEBUG, "config: set actuality to %d\n", n);
  } else if (is("minter")) {
    int n = number(value);
    c.fitful = static_cast<uint32_t>(n);
    sys_log(LOG_DEBUG, "config: set fitful to %d\n", n);
  } else if (is("logfile")) {
    text_arg(c.filename);
    c.have_filename = true;
    sys_log(LOG_DEBUG, "config: set filename to %s\n", c.filename.c_str());
  } else if (is("dumpfile")) {
    text_arg(c.dumpname);
    c.have_dumpname = true;
    sys_log(LOG_DEBUG, "config: set dumpfile to %s\n", c.dumpname.c_str());
  } else if (is("debugfile")) {
    text_arg(c.debugname);
    c.have_debugname = true;
    sys_log(LOG_DEBUG, "config: set debugfile to %s\n", c.debugname.c_str());
  } else if (is("dynamicip")) {
    if (!value.empty() && value.back() == '/') value.remove_suffix(1);
    text_arg(c.dynamicip);
    sys_log(LOG_DEBUG, "config: set dynamicip to %s\n", c.dynamicip.c_str());
  } else if (is("ignoremask")) {
    c.ignoremask = address(value);
    sys_log(LOG_DEBUG, "config: set ignoremask to %s\n", intoa(c.ignoremask));
  } else if (is("debug")) {
    debug_level_ = number(value);
    sys_log(LOG_DEBUG, "config: set debugging level to %d\n", debug_level_);
  } else if (is("disable")) {
    int n = number(value);
    if (n < 2 || n > 12) {
      sys_log(rejection_priority(), "config file: invalid disable statement\n");
      return false;
    }
    c.disabled |= 1 << n;
    sys_log(LOG_DEBUG, "config: disabled field %d\n", n);
  } else if (is("ignorenet") || is("segment") || is("exclude-name-lookup") ||
             is("dontignore") || is("dynamicnet")) {
    ipnetwork net;
    if (!network(keyword, value, line_number, net)) return false;
    // The two texts differ in more than the list name ("segment(netmask").
    const char* number_format;
    const char* mask_format;
    std::vector<ipnetwork>* list = nullptr;
    if (is("ignorenet")) {
      list = &c.ignorenet;
      number_format = "config: added ignore network (netnumber %s)\n";
      mask_format = "config: added ignore network (netmask %s)\n";
    } else if (is("segment")) {
      list = &c.segment;
      number_format = "config: added network segment (netnumber %s)\n";
      mask_format = "config: added network segment(netmask %s)\n";
    } else if (is("exclude-name-lookup")) {
      list = &c.excludenamelookup;
      number_format = "config: added exclude-name-lookup network (netnumber %s)\n";
      mask_format = "config: added exclude-name-lookup network (netmask %s)\n";
    } else if (is("dontignore")) {
      list = &c.dontignore;
      number_format = "config: added dontignore network (netnumber %s)\n";
      mask_format = "config: added dontignore network (netmask %s)\n";
    } else {
      number_format = "config: set dynamic network (netnumber %s)\n";
      mask_format = "config: set dynamic network (netmask %s)\n";
    }
    if (list == nullptr)
      c.dynamicnet = net;
    else if (!append(*list, net))
      return true;
    sys_log(LOG_DEBUG, number_format, intoa(net.netnumber));
    sys_log(LOG_DEBUG, mask_format, intoa(net.netmask));
  } else if (is("headers")) {
    auto [name, numbers] = two_words(value);
    auto [offset, type] = two_words(numbers);
    headerdat header;
    header.name.assign(name);
    header.l = static_cast<int>(header.name.size());
    header.offset = number(offset);
    header.type = number(type);
    c.have_headers = true;
    std::string shown = header.name;
    if (!append(c.headers, std::move(header))) return true;
    sys_log(LOG_DEBUG, "config: added headerinfo (%s:%d:%d)\n", shown.c_str(), c.headers.back().offset,
            c.headers.back().type);
  } else if (is("device") || is("notdev") || is("iflimit")) {
    promisc_device device;
    device.name.assign(value);
    if (is("device")) {
      if (!append(c.promisc, std::move(device))) return true;
      sys_log(LOG_DEBUG, "config: added promiscous device %s\n", c.promisc.back().name.c_str());
    } else if (is("notdev")) {
      if (!append(c.notdev, std::move(device))) return true;
      sys_log(LOG_DEBUG, "config: added notdevice %s\n", c.notdev.back().name.c_str());
    } else {
      if (!append(c.iflist, std::move(device))) return true;
      sys_log(LOG_DEBUG, "config: added iflist %s\n", c.iflist.back().name.c_str());
    }
  } else if (is("errdelay")) {
    c.err_delay = number(value);
    sys_log(LOG_DEBUG, "config: set delay on error to %d\n", c.err_delay);
  } else if (is("line")) {
    auto [interface, line] = two_words(value);
    dev2line_entry entry{std::string(interface), std::string(line)};
    if (!append(new_lines_, std::move(entry))) return true;
    sys_log(LOG_DEBUG, "config: [dev2line:] %s -> %s\n", new_lines_.back().netinterface.c_str(),
            new_lines_.back().line.c_str());
  } else if (is("hostlimit")) {
    // Four parts or nothing: a shorter value names no host.
    mon_host_struct h;
    if (!host(value, h.ipaddr)) {
      sys_log(LOG_ERR, "config file: hostlimit needs four parts a.b.c.d in line %d\n", line_number);
      return false;
    }
    if (!append(c.hostlist, h)) return true;
    sys_log(LOG_DEBUG, "config: added hostlimit %s\n", intoa(h.ipaddr));
  } else if (is("serverextip")) {
    c.masqif = address(value);
    sys_log(LOG_DEBUG, "config: set masqif to %s\n", intoa(c.masqif));
  } else if (is("duser")) {
    text_arg(c.d_user);
    sys_log(LOG_DEBUG, "config: set daemon user to %s\n", c.d_user.c_str());
  } else if (is("dgroup")) {
    text_arg(c.d_group);
    sys_log(LOG_DEBUG, "config: set daemon group to %s\n", c.d_group.c_str());
  } else if (is("maxrecords")) {
    // A bound read as 0 would lift it: a value that is not a count is
    // refused rather than read as no limit.
    if (!count(value, c.maxrecords)) {
      sys_log(LOG_ERR, "config file: maxrecords needs a number of records (0 for no limit) in line %d\n",
              line_number);
      return false;
    }
    sys_log(LOG_DEBUG, "config: set maxrecords to %u\n", static_cast<unsigned>(c.maxrecords));
  } else if (is("dport")) {
    c.port = number(value);
    sys_log(LOG_DEBUG, "config: set port number for daemon to %d\n", c.port);
  } else {
    std::string shown(keyword);
    sys_log(rejection_priority(), "config file: unknown keyword %s in line %d\n", shown.c_str(),
            line_number);
    return false;
  }
  return true;
}

bool reader::end_checks() {
  config& c = *record_;
  if (!c.have_filename) {
    sys_log(LOG_ERR, "config file: no filename given\n");
    return false;
  }
  if (!c.have_dumpname) {
    sys_log(LOG_ERR, "config file: no dumpfile given\n");
    return false;
  }
  if (flavor_ == reader_flavor::tolleth && !c.have_headers) {
    sys_log(LOG_ERR, "config file: no header information given\n");
    return false;
  }
  if (!c.have_debugname) {
    sys_log(LOG_INFO, "config file: no debugfile given, using /dev/null\n");
    c.debugname = "/dev/null";
  }
  return true;
}

}  // namespace

config_ptr read_config_stream(std::istream& in, reader_flavor flavor) {
  try {
    reader r(flavor);
    return r.read(in);
  } catch (const std::bad_alloc&) {
    // Out of memory while copying a text: the reading is rejected like any
    // other failed one.
    return nullptr;
  }
}

config_ptr read_config(const char* fname, reader_flavor flavor) {
  std::ifstream file(fname, std::ios::in | std::ios::binary);
  if (!file.is_open()) return nullptr;
  return read_config_stream(file, flavor);
}
