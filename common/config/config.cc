// The configuration reader shared by both agents. A line is read in pieces of
// at most 1023 characters (the size of the reader's line buffer), stripped of
// comment and white space, split into keyword and value, and applied to a
// fresh record through the table of keywords (KEYWORDS: one row a keyword,
// with the agents that accept it, how its value is read and checked, and its
// echo line); the file is accepted only when every line is and the end
// checks pass.
#include "common/config/config.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>

#include "common/base/debug_log.h"
#include "common/base/ipv4_text.h"
#include "common/base/number_text.h"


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

// One line on its way into the record: the keyword as the file writes it,
// its value and the line's number.
struct keyword_line {
  std::string_view keyword;
  std::string_view value;
  int number;
};

// What a reading builds: the result the caller gets, and how the flavor reads.
struct reading {
  explicit reading(reader_flavor f) : flavor(f) { result.flavor = f; }

  // Both messages go to the operator in tollflow and the report; tolleth keeps them at debug.
  int rejection_priority() const { return flavor == reader_flavor::tolleth ? LOG_DEBUG : LOG_ERR; }

  reader_flavor flavor;
  config_ptr record;                      // the record being filled
  config_reading result;
  std::vector<dev2line_entry> new_lines;  // "line" entries in file order
};

// Keeps one line for the system log, formatted as sys_log would format it.
__attribute__((format(printf, 3, 4))) void note(reading& r, int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int size = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  r.result.messages.push_back({priority, std::move(text)});
}

// Rejects the file: notes "config file: REASON" at the priority given and
// keeps the reason for the caller. Returns false, the reader's verdict.
__attribute__((format(printf, 3, 4))) bool reject(reading& r, int priority, const char* fmt, ...) {
  char text[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  r.result.reason = text;
  note(r, priority, "config file: %s\n", text);
  return false;
}

// Value checks. A value that is not what its keyword takes is still read as
// it always was (a file that ran yesterday runs today), but the operator is
// told at LOG_WARNING, with the line, the value and what it was read as:
// a typo would otherwise only show as traffic that is never billed.

__attribute__((format(printf, 3, 4))) void warn(reading& r, const keyword_line& line, const char* fmt, ...) {
  char text[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  note(r, LOG_WARNING, "config: line %d: %s\n", line.number, text);
}

int shown_size(std::string_view text) { return static_cast<int>(text.size()); }

// The range a numeric keyword takes, as the warning and billing.conf(5) say it.
struct number_range {
  long long min;
  long long max;
};
constexpr number_range ANY_INT{INT_MIN, INT_MAX};
constexpr number_range NOT_NEGATIVE{0, INT_MAX};
constexpr number_range POSITIVE{1, INT_MAX};
constexpr number_range PORT{1, 65535};

// Warns unless value is a whole decimal number (an optional sign, then
// digits and nothing else) within range; read_as is what was stored.
void check_number(reading& r, const keyword_line& line, const char* what, std::string_view value, long long read_as,
                  number_range range) {
  size_t digits = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
  bool whole = digits < value.size();
  for (size_t i = digits; i < value.size() && whole; ++i) whole = value[i] >= '0' && value[i] <= '9';
  if (!whole) {
    warn(r, line, "%s '%.*s' is not a whole number; read as %lld", what, shown_size(value), value.data(), read_as);
    return;
  }
  errno = 0;
  const long long n = strtoll(std::string(value).c_str(), nullptr, 10);
  if (errno != ERANGE && n >= range.min && n <= range.max) return;
  if (range.max == INT_MAX && range.min != INT_MIN)
    warn(r, line, "%s '%.*s' is out of range (at least %lld); read as %lld", what, shown_size(value), value.data(),
         range.min, read_as);
  else
    warn(r, line, "%s '%.*s' is out of range (%lld to %lld); read as %lld", what, shown_size(value), value.data(),
         range.min, range.max, read_as);
}

// Four decimal parts of 0 to 255 joined by dots, read as inet_addr reads
// them: a leading zero makes a part octal there, so 010 is 8, not 10.
bool plain_address(std::string_view text, uint32_t read_as) {
  unsigned char octets[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t begin = pos;
    unsigned part = 0;
    while (pos < text.size() && pos - begin < 4 && text[pos] >= '0' && text[pos] <= '9')
      part = part * 10 + static_cast<unsigned>(text[pos++] - '0');
    if (pos == begin || pos - begin > 3 || part > 255) return false;
    octets[i] = static_cast<unsigned char>(part);
  }
  uint32_t plain;
  std::memcpy(&plain, octets, sizeof plain);
  return pos == text.size() && plain == read_as;
}

// Warns unless text is an IPv4 address a.b.c.d; read_as is what was stored.
bool check_address(reading& r, const keyword_line& line, const char* keyword, const char* what, std::string_view text,
                   uint32_t read_as) {
  if (plain_address(text, read_as)) return true;
  warn(r, line, "%s %s '%.*s' is not an IPv4 address; read as %s", keyword, what, shown_size(text), text.data(),
       intoa(read_as));
  return false;
}

// A netmask is leading ones: with a hole in it, the network holds
// addresses scattered over the whole range.
bool leading_ones(uint32_t mask) {
  const uint32_t rest = ~ntohl(mask);
  return (rest & (rest + 1)) == 0;
}

// A text keyword takes a word: nothing after the keyword is a slip.
void check_not_empty(reading& r, const keyword_line& line, const char* keyword) {
  if (line.value.empty()) warn(r, line, "%s has no value; read as empty", keyword);
}

struct keyword;

// Reads, checks and stores a line's value and echoes it; false rejects the
// file (with its message logged).
using keyword_reader = bool (*)(reading&, const keyword_line&, const keyword&);

// Which agents accept a keyword; any other takes it for unknown.
enum agent_set : unsigned { TOLLETH = 1, TOLLFLOW = 2, BOTH = TOLLETH | TOLLFLOW };

struct keyword {
  const char* name;  // compared without regard to case
  agent_set agents;
  keyword_reader read;
  const char* echo;               // the line logged at LOG_DEBUG once the value is stored
  const char* echo_mask = nullptr;  // for a network, the second line, of its mask
};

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

// How the values are read. A list element that cannot be allocated skips
// the line without an echo; the reading goes on.

template <auto field, number_range range = NOT_NEGATIVE>
bool number_into(reading& r, const keyword_line& line, const keyword& k) {
  int n = number(line.value);
  auto& stored = (*r.record).*field;
  stored = static_cast<std::remove_reference_t<decltype(stored)>>(n);
  check_number(r, line, (std::string(k.name) + " value").c_str(), line.value, static_cast<long long>(stored), range);
  note(r, LOG_DEBUG, k.echo, n);
  return true;
}

template <std::string config::*field, bool config::*given = nullptr>
bool text_into(reading& r, const keyword_line& line, const keyword& k) {
  std::string& text = (*r.record).*field;
  text.assign(line.value);
  if constexpr (given != nullptr) (*r.record).*given = true;
  check_not_empty(r, line, k.name);
  note(r, LOG_DEBUG, k.echo, text.c_str());
  return true;
}

// "file" writes the text log, and any other value the database: a misspelt
// "file" would send the records to a database that may not be there.
bool writemode_into(reading& r, const keyword_line& line, const keyword& k) {
  text_into<&config::writemode>(r, line, k);
  if (!line.value.empty() && !same_keyword(line.value, "file") && !same_keyword(line.value, "database"))
    warn(r, line, "writemode value '%.*s' is neither file nor database; read as database", shown_size(line.value),
         line.value.data());
  return true;
}

// "mysql" or "sqlite3", in any case. Anything else is refused: a misspelt
// driver would send the records to a database that is not the one billed.
bool dbdriver_value(reading& r, const keyword_line& line, const keyword& k) {
  if (!parse_db_driver(line.value, r.record->dbdriver))
    return reject(r, LOG_ERR, "dbdriver needs mysql or sqlite3 in line %d", line.number);
  note(r, LOG_DEBUG, k.echo, db_driver_name(r.record->dbdriver));
  return true;
}

// A text whose echo does not show it.
template <std::string config::*field>
bool secret_into(reading& r, const keyword_line& line, const keyword& k) {
  ((*r.record).*field).assign(line.value);
  note(r, LOG_DEBUG, "%s", k.echo);
  return true;
}

// A directory: one trailing slash is removed.
template <std::string config::*field>
bool directory_into(reading& r, const keyword_line& line, const keyword& k) {
  check_not_empty(r, line, k.name);
  std::string_view value = line.value;
  if (!value.empty() && value.back() == '/') value.remove_suffix(1);
  std::string& text = (*r.record).*field;
  text.assign(value);
  note(r, LOG_DEBUG, k.echo, text.c_str());
  return true;
}

template <uint32_t config::*field>
bool address_into(reading& r, const keyword_line& line, const keyword& k) {
  uint32_t& addr = (*r.record).*field;
  addr = address(line.value);
  check_address(r, line, k.name, "value", line.value, addr);
  note(r, LOG_DEBUG, k.echo, intoa(addr));
  return true;
}

// A network is two addresses; a lone address has no mask to take, and
// guessing one would silently count or ignore the wrong traffic.
bool network(reading& r, const keyword_line& line, const keyword& k, ipnetwork& net) {
  auto [number_text, mask_text] = two_words(line.value);
  if (mask_text.empty())
    return reject(r, LOG_ERR, "%.*s needs a network number and a netmask in line %d", shown_size(line.keyword),
                  line.keyword.data(), line.number);
  net.netnumber = address(number_text);
  net.netmask = address(mask_text);
  const bool number_read = check_address(r, line, k.name, "network number", number_text, net.netnumber);
  const bool mask_read = check_address(r, line, k.name, "netmask", mask_text, net.netmask);
  if (mask_read && !leading_ones(net.netmask)) {
    warn(r, line, "%s netmask '%.*s' is not a mask of leading ones; read as %s", k.name, shown_size(mask_text),
         mask_text.data(), intoa(net.netmask));
  } else if (number_read && mask_read && (net.netnumber & ~net.netmask) != 0) {
    // onnet compares the masked address with the number as written: no
    // address is ever on such a network.
    char number_shown[18];
    snprintf(number_shown, sizeof number_shown, "%s", intoa(net.netnumber));
    warn(r, line, "%s network %s has bits set outside its netmask %s; read as it stands, no address is on it",
         k.name, number_shown, intoa(net.netmask));
  }
  return true;
}

// An IPv4 network is written as two words, an IPv6 one as one word with its
// prefix length; only IPv6 text has a colon.
bool is_ipv6_value(std::string_view value) {
  auto [first, rest] = two_words(value);
  return first.find(':') != std::string_view::npos;
}

// One word "address/prefix"; anything else names no network. A network with
// bits set past its prefix would never hold an address: refused, since it
// is a slip of the pen rather than a choice.
bool network6(reading& r, const keyword_line& line, const keyword&, ipv6_network& net) {
  auto [word, rest] = two_words(line.value);
  const ipv6_network_reading result = rest.empty() ? parse_ipv6_network(word, net) : ipv6_network_reading::bad_text;
  if (result == ipv6_network_reading::ok) return true;
  const int keyword_size = shown_size(line.keyword);
  if (result == ipv6_network_reading::host_bits)
    return reject(r, LOG_ERR, "%.*s network %.*s has bits set past its prefix length in line %d", keyword_size,
                  line.keyword.data(), shown_size(word), word.data(), line.number);
  return reject(r, LOG_ERR, "%.*s needs an IPv6 network as address/prefix (2001:db8:1::/48) in line %d",
                keyword_size, line.keyword.data(), line.number);
}

void echo_network(reading& r, const keyword& k, const ipnetwork& net) {
  note(r, LOG_DEBUG, k.echo, intoa(net.netnumber));
  note(r, LOG_DEBUG, k.echo_mask, intoa(net.netmask));
}

// The IPv4 lines' texts with the IPv6 number and mask.
void echo_network(reading& r, const keyword& k, const ipv6_network& net) {
  char text[IPV6_TEXT_SIZE];
  ipv6_text(net.number, text);
  note(r, LOG_DEBUG, k.echo, text);
  ipv6_text(net.mask, text);
  note(r, LOG_DEBUG, k.echo_mask, text);
}

template <typename Net, typename Read>
bool network_list_entry(reading& r, const keyword_line& line, const keyword& k, std::vector<Net>& list, Read read) {
  Net net;
  if (!read(r, line, k, net)) return false;
  if (!append(list, net)) return true;
  echo_network(r, k, net);
  return true;
}

template <std::vector<ipnetwork> config::*list, std::vector<ipv6_network> config::*list6>
bool network_into(reading& r, const keyword_line& line, const keyword& k) {
  if (is_ipv6_value(line.value)) return network_list_entry(r, line, k, (*r.record).*list6, network6);
  return network_list_entry(r, line, k, (*r.record).*list, network);
}

// One network held in the record: a later line replaces it.
template <ipnetwork config::*field, ipv6_network config::*field6>
bool network_value(reading& r, const keyword_line& line, const keyword& k) {
  if (is_ipv6_value(line.value)) {
    ipv6_network net;
    if (!network6(r, line, k, net)) return false;
    (*r.record).*field6 = net;
    echo_network(r, k, net);
    return true;
  }
  ipnetwork net;
  if (!network(r, line, k, net)) return false;
  (*r.record).*field = net;
  echo_network(r, k, net);
  return true;
}

// A prefix length in plain decimal, 0 to 128.
bool ipv6_mask_length(reading& r, const keyword_line& line, const keyword& k) {
  uint32_t prefix = 0;
  if (!count(line.value, prefix) || prefix > 128)
    return reject(r, LOG_ERR, "ignoremask6 needs a prefix length from 0 to 128 in line %d", line.number);
  r.record->ignoremask6 = static_cast<int>(prefix);
  r.record->ignoremask6_bits = ipv6_prefix_mask(static_cast<int>(prefix));
  note(r, LOG_DEBUG, k.echo, r.record->ignoremask6);
  return true;
}

template <std::vector<promisc_device> config::*list>
bool device_into(reading& r, const keyword_line& line, const keyword& k) {
  // An interface name is one word: the kernel knows no name with a blank.
  if (line.value.empty())
    check_not_empty(r, line, k.name);
  else if (line.value.find_first_of(" \t") != std::string_view::npos)
    warn(r, line, "%s value '%.*s' is not one word; read as it stands", k.name, shown_size(line.value),
         line.value.data());
  promisc_device device;
  device.name.assign(line.value);
  std::vector<promisc_device>& devices = (*r.record).*list;
  if (!append(devices, std::move(device))) return true;
  note(r, LOG_DEBUG, k.echo, devices.back().name.c_str());
  return true;
}

// Three words: the name, the offset and the type. The line counts as given
// even when its element cannot be kept.
bool header_entry(reading& r, const keyword_line& line, const keyword& k) {
  config& c = *r.record;
  auto [name, numbers] = two_words(line.value);
  auto [offset, type] = two_words(numbers);
  headerdat header;
  header.name.assign(name);
  header.l = static_cast<int>(header.name.size());
  header.offset = number(offset);
  header.type = number(type);
  if (name.empty()) check_not_empty(r, line, k.name);
  check_number(r, line, "headers offset", offset, header.offset, NOT_NEGATIVE);
  check_number(r, line, "headers type", type, header.type, NOT_NEGATIVE);
  c.have_headers = true;
  std::string shown = header.name;
  if (!append(c.headers, std::move(header))) return true;
  note(r, LOG_DEBUG, k.echo, shown.c_str(), c.headers.back().offset, c.headers.back().type);
  return true;
}

bool debug_value(reading& r, const keyword_line& line, const keyword& k) {
  const int level = number(line.value);
  r.result.debug_level = level;
  // A mask: a negative number is bit 31 and up, -1 every level.
  check_number(r, line, "debug value", line.value, level, ANY_INT);
  note(r, LOG_DEBUG, k.echo, level);
  return true;
}

bool disable_bit(reading& r, const keyword_line& line, const keyword& k) {
  int n = number(line.value);
  if (n < 2 || n > 12) {
    // The line keeps its old text; the caller's error line gets the number.
    note(r, r.rejection_priority(), "config file: invalid disable statement\n");
    r.result.reason = "invalid disable statement in line " + std::to_string(line.number);
    return false;
  }
  check_number(r, line, "disable value", line.value, n, {2, 12});
  r.record->disabled |= 1 << n;
  note(r, LOG_DEBUG, k.echo, n);
  return true;
}

bool line_entry(reading& r, const keyword_line& line, const keyword& k) {
  auto [interface, name] = two_words(line.value);
  if (name.empty()) warn(r, line, "line value '%.*s' names no line after the interface; read as an empty line name",
                         shown_size(line.value), line.value.data());
  dev2line_entry entry{std::string(interface), std::string(name)};
  if (!append(r.new_lines, std::move(entry))) return true;
  note(r, LOG_DEBUG, k.echo, r.new_lines.back().netinterface.c_str(), r.new_lines.back().line.c_str());
  return true;
}

// A host's parts are numbers in any base (0x0a, 010), each cut to its low 8
// bits, and what follows the fourth is not read: both are warned.
void check_host(reading& r, const keyword_line& line, uint32_t read_as) {
  std::string text(line.value);
  const char* p = text.c_str();
  bool plain = true;
  for (int i = 0; i < 4 && plain; ++i) {
    if (i > 0) ++p;  // the dot, which host() found
    char* end = nullptr;
    errno = 0;
    const long part = strtol(p, &end, 0);
    plain = errno == 0 && part >= 0 && part <= 255;
    p = end;
  }
  if (!plain || *p != '\0')
    warn(r, line, "hostlimit value '%.*s' is not an IPv4 address; read as %s", shown_size(line.value),
         line.value.data(), intoa(read_as));
}

// Four parts or nothing: a shorter value names no host.
bool host_entry(reading& r, const keyword_line& line, const keyword& k) {
  mon_host_struct h;
  if (!host(line.value, h.ipaddr))
    return reject(r, LOG_ERR, "hostlimit needs four parts a.b.c.d in line %d", line.number);
  check_host(r, line, h.ipaddr);
  if (!append(r.record->hostlist, h)) return true;
  note(r, LOG_DEBUG, k.echo, intoa(h.ipaddr));
  return true;
}

// A bound read as 0 would lift it: a value that is not a count is refused
// rather than read as no limit.
bool record_bound(reading& r, const keyword_line& line, const keyword& k) {
  if (!count(line.value, r.record->maxrecords))
    return reject(r, LOG_ERR, "maxrecords needs a number of records (0 for no limit) in line %d", line.number);
  note(r, LOG_DEBUG, k.echo, static_cast<unsigned>(r.record->maxrecords));
  return true;
}

// "on" or "off", in any case like the value "file" of writemode. Anything
// else is refused: a misspelt "off" read as on would bill half the traffic.
bool alternation_switch(reading& r, const keyword_line& line, const keyword& k) {
  if (same_keyword(line.value, "on")) {
    r.record->alternation = true;
  } else if (same_keyword(line.value, "off")) {
    r.record->alternation = false;
  } else {
    return reject(r, LOG_ERR, "alternation needs on or off in line %d", line.number);
  }
  note(r, LOG_DEBUG, k.echo, r.record->alternation ? "on" : "off");
  return true;
}

// An IPv4 network of the exporter list as text, a.b.c.d/n, into out
// (IPV6_NETWORK_TEXT_SIZE bytes); an IPv6 one as address/prefix.
void exporter_network_text(const ipv6_network& net, char* out) {
  const bool v4 = net.prefix >= 96 && is_ipv4_mapped(net.number);
  char* at = v4 ? put_address(out, mapped_ipv4(net.number)) : put_ipv6_address(out, net.number);
  snprintf(at, IPV6_NETWORK_TEXT_SIZE - static_cast<size_t>(at - out), "/%d", v4 ? net.prefix - 96 : net.prefix);
}

// One word, an address or address/prefix of either family (a lone address
// is one host), an IPv4 network as its IPv4-mapped one; ok, or why not.
enum class exporter_network_reading { ok, bad_text, host_bits };
exporter_network_reading exporter_network(std::string_view word, ipv6_network& net) {
  const size_t slash = word.find('/');
  const std::string_view host_text = word.substr(0, slash);
  uint32_t prefix = 0;
  const bool v6 = host_text.find(':') != std::string_view::npos;
  const uint32_t max_prefix = v6 ? 128 : 32;
  bool readable = !host_text.empty() && host_text.size() < IPV6_TEXT_SIZE;
  if (readable && slash != std::string_view::npos)
    readable = count(word.substr(slash + 1), prefix) && prefix <= max_prefix;
  else
    prefix = max_prefix;
  if (readable) {
    char text[IPV6_TEXT_SIZE];
    std::memcpy(text, host_text.data(), host_text.size());
    text[host_text.size()] = '\0';
    uint32_t v4 = 0;
    if (v6) {
      readable = inet_pton(AF_INET6, text, net.number.bytes) == 1;
    } else {
      readable = inet_pton(AF_INET, text, &v4) == 1;
      net.number = ipv4_mapped(v4);
      prefix += 96;
    }
  }
  if (!readable) return exporter_network_reading::bad_text;
  net.prefix = static_cast<int>(prefix);
  net.mask = ipv6_prefix_mask(net.prefix);
  return on_ipv6_net(net.number, net) ? exporter_network_reading::ok : exporter_network_reading::host_bits;
}

// An entry with bits set past its prefix is refused, as a network of the
// other keywords is: the operator meant some other network.
bool exporter_entry(reading& r, const keyword_line& line, const keyword& k) {
  auto [word, rest] = two_words(line.value);
  ipv6_network net;
  const exporter_network_reading read = rest.empty() ? exporter_network(word, net) : exporter_network_reading::bad_text;
  if (read == exporter_network_reading::bad_text) {
    note(r, r.rejection_priority(),
            "config file: exporter needs an address or address/prefix (192.0.2.1, 192.0.2.0/24, 2001:db8::1) "
            "in line %d\n",
            line.number);
    r.result.reason = "exporter needs an address or address/prefix in line " + std::to_string(line.number);
    return false;
  }
  if (read == exporter_network_reading::host_bits) {
    note(r, r.rejection_priority(), "config file: exporter network %.*s has bits set past its prefix length in line %d\n",
            static_cast<int>(word.size()), word.data(), line.number);
    r.result.reason = "exporter network " + std::string(word) + " has bits set past its prefix length in line " +
               std::to_string(line.number);
    return false;
  }
  if (!append(r.record->exporters, net)) return true;
  char shown[IPV6_NETWORK_TEXT_SIZE];
  exporter_network_text(net, shown);
  note(r, LOG_DEBUG, k.echo, shown);
  return true;
}

// "on" or "off", as alternation takes them: anything else is refused, for a
// misspelt value read either way would bill the wrong amount.
bool renormalize_switch(reading& r, const keyword_line& line, const keyword& k) {
  if (same_keyword(line.value, "on")) {
    r.record->renormalize = true;
  } else if (same_keyword(line.value, "off")) {
    r.record->renormalize = false;
  } else {
    return reject(r, LOG_ERR, "renormalize needs on or off in line %d", line.number);
  }
  note(r, LOG_DEBUG, k.echo, r.record->renormalize ? "on" : "off");
  return true;
}

// The exporters' network as the exporter list takes it, and a rate of 1 or
// more: a rate read wrongly would bill the wrong amount, so the line is
// refused rather than read otherwise.
bool sampling_entry(reading& r, const keyword_line& line, const keyword& k) {
  auto [word, rest] = two_words(line.value);
  auto [rate_text, more] = two_words(rest);
  sampling_rate_entry entry;
  uint32_t rate = 0;
  if (!more.empty() || exporter_network(word, entry.exporters) != exporter_network_reading::ok ||
      !count(rate_text, rate) || rate == 0)
    return reject(r, LOG_ERR,
                  "sampling needs an exporter address or address/prefix and a rate of 1 or more in line %d",
                  line.number);
  entry.rate = rate;
  if (!append(r.record->sampling, entry)) return true;
  char shown[IPV6_NETWORK_TEXT_SIZE];
  exporter_network_text(entry.exporters, shown);
  note(r, LOG_DEBUG, k.echo, shown, static_cast<unsigned>(rate));
  return true;
}

// The keywords. The two texts of a network differ in more than the list
// name ("segment(netmask").
const keyword KEYWORDS[] = {
    {"flush", BOTH, number_into<&config::flush, POSITIVE>, "config: set flushing to %d\n"},
    {"fdelay", BOTH, number_into<&config::fdelay>, "config: set fdelay to %d\n"},
    {"writemode", BOTH, writemode_into, "config: set writemode to %s\n"},
    {"dbdriver", BOTH, dbdriver_value, "config: set dbdriver to %s\n"},
    {"serveraddress", BOTH, text_into<&config::serveraddress>, "config: set serveraddress to %s\n"},
    {"mysqluser", BOTH, text_into<&config::mysqluser>, "config: set mysqluser to %s\n"},
    {"mysqlpassword", BOTH, secret_into<&config::mysqlpassword>, "config: set mysqlpassword (not shown)\n"},
    {"mysqldatabase", BOTH, text_into<&config::mysqldatabase>, "config: set mysqldatabase to %s\n"},
    {"reportuser", BOTH, text_into<&config::reportuser, &config::have_reportuser>, "config: set reportuser to %s\n"},
    {"reportpassword", BOTH, secret_into<&config::reportpassword>, "config: set reportpassword (not shown)\n"},
    {"actuality", BOTH, number_into<&config::actuality>, "config: set actuality to %d\n"},
    {"minter", BOTH, number_into<&config::fitful, POSITIVE>, "config: set fitful to %d\n"},
    {"logfile", BOTH, text_into<&config::filename, &config::have_filename>, "config: set filename to %s\n"},
    {"dumpfile", BOTH, text_into<&config::dumpname, &config::have_dumpname>, "config: set dumpfile to %s\n"},
    {"debugfile", BOTH, text_into<&config::debugname, &config::have_debugname>,
     "config: set debugfile to %s\n"},
    {"metricsfile", BOTH, text_into<&config::metricsfile>, "config: set metricsfile to %s\n"},
    {"dynamicip", BOTH, directory_into<&config::dynamicip>, "config: set dynamicip to %s\n"},
    {"ignoremask", BOTH, address_into<&config::ignoremask>, "config: set ignoremask to %s\n"},
    {"ignoremask6", BOTH, ipv6_mask_length, "config: set ignoremask6 to %d\n"},
    {"debug", BOTH, debug_value, "config: set debugging level to %d\n"},
    {"disable", BOTH, disable_bit, "config: disabled field %d\n"},
    {"ignorenet", BOTH, network_into<&config::ignorenet, &config::ignorenet6>, "config: added ignore network (netnumber %s)\n",
     "config: added ignore network (netmask %s)\n"},
    {"segment", BOTH, network_into<&config::segment, &config::segment6>, "config: added network segment (netnumber %s)\n",
     "config: added network segment(netmask %s)\n"},
    {"exclude-name-lookup", BOTH, network_into<&config::excludenamelookup, &config::excludenamelookup6>,
     "config: added exclude-name-lookup network (netnumber %s)\n",
     "config: added exclude-name-lookup network (netmask %s)\n"},
    {"dontignore", BOTH, network_into<&config::dontignore, &config::dontignore6>, "config: added dontignore network (netnumber %s)\n",
     "config: added dontignore network (netmask %s)\n"},
    {"dynamicnet", BOTH, network_value<&config::dynamicnet, &config::dynamicnet6>, "config: set dynamic network (netnumber %s)\n",
     "config: set dynamic network (netmask %s)\n"},
    {"headers", BOTH, header_entry, "config: added headerinfo (%s:%d:%d)\n"},
    {"device", BOTH, device_into<&config::promisc>, "config: added promiscous device %s\n"},
    {"notdev", BOTH, device_into<&config::notdev>, "config: added notdevice %s\n"},
    {"iflimit", BOTH, device_into<&config::iflist>, "config: added iflist %s\n"},
    {"errdelay", BOTH, number_into<&config::err_delay>, "config: set delay on error to %d\n"},
    {"line", BOTH, line_entry, "config: [dev2line:] %s -> %s\n"},
    {"hostlimit", BOTH, host_entry, "config: added hostlimit %s\n"},
    {"serverextip", BOTH, address_into<&config::masqif>, "config: set masqif to %s\n"},
    {"duser", BOTH, text_into<&config::d_user>, "config: set daemon user to %s\n"},
    {"dgroup", BOTH, text_into<&config::d_group>, "config: set daemon group to %s\n"},
    {"maxrecords", BOTH, record_bound, "config: set maxrecords to %u\n"},
    {"alternation", BOTH, alternation_switch, "config: set alternation to %s\n"},
    {"dport", BOTH, number_into<&config::port, PORT>, "config: set port number for daemon to %d\n"},
    {"exporter", BOTH, exporter_entry, "config: added exporter %s\n"},
    {"sflowport", BOTH, number_into<&config::sflowport, PORT>, "config: set sflowport to %d\n"},
    {"renormalize", BOTH, renormalize_switch, "config: set renormalize to %s\n"},
    {"sampling", BOTH, sampling_entry, "config: set sampling of %s to 1 in %u\n"},
};

// The keyword of that name that the agent accepts, or null.
const keyword* find_keyword(std::string_view name, reader_flavor flavor) {
  const agent_set agent = flavor == reader_flavor::tolleth    ? TOLLETH
                          : flavor == reader_flavor::tollflow ? TOLLFLOW
                                                              : BOTH;
  for (const keyword& k : KEYWORDS)
    if (same_keyword(name, k.name)) return (k.agents & agent) != 0 ? &k : nullptr;
  return nullptr;
}

class reader {
 public:
  explicit reader(reader_flavor flavor) : state_(flavor) {}

  // The reading's result; its record is null unless the contents were accepted.
  config_reading read(std::istream& in);
  // What was read up to a failure that ended the reading from outside (out
  // of memory), with its reason.
  config_reading cut_short(const char* reason);

 private:
  bool fill(std::istream& in);
  bool apply(const keyword_line& line);
  bool end_checks();

  reading state_;
};

config_reading reader::read(std::istream& in) {
  if (fill(in)) {
    // The line list is kept head first like every list of the record.
    state_.result.lines.assign(std::make_move_iterator(state_.new_lines.rbegin()),
                               std::make_move_iterator(state_.new_lines.rend()));
    state_.result.record = std::move(state_.record);
  }
  return std::move(state_.result);
}

config_reading reader::cut_short(const char* reason) {
  state_.result.record.reset();
  state_.result.reason = reason;
  return std::move(state_.result);
}

bool reader::fill(std::istream& in) {
  state_.record.reset(new (std::nothrow) config);
  if (!state_.record) {
    state_.result.reason = "out of memory";
    return false;
  }
  state_.record->ignoremask = address("255.255.255.255");

  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return false;
  std::string piece;
  piece.reserve(1024);
  int line_number = 0;
  while (next_piece(buffer, piece)) {
    ++line_number;
    std::string_view text = significant_part(piece);
    // A NUL ends the line's text as it ends a C string: what follows it,
    // up to the line end, is not read (unless a comment was cut off anyway).
    const size_t nul = piece.find('\0');
    if (nul != std::string::npos && nul < piece.find_first_of("#\n"))
      warn(state_, {{}, {}, line_number}, "the line holds a NUL byte; the text after it is not read");
    if (text.empty()) continue;
    size_t sep = 0;
    while (sep < text.size() && text[sep] != '=' && !is_blank(text[sep])) ++sep;
    size_t value_begin = sep < text.size() ? sep + 1 : sep;
    while (value_begin < text.size() && is_space(text[value_begin])) ++value_begin;
    if (!apply({text.substr(0, sep), text.substr(value_begin), line_number})) return false;
  }

  if (!end_checks()) return false;
  // Lists were filled in file order; the record holds them head first.
  config& c = *state_.record;
  std::reverse(c.ignorenet.begin(), c.ignorenet.end());
  std::reverse(c.dontignore.begin(), c.dontignore.end());
  std::reverse(c.promisc.begin(), c.promisc.end());
  std::reverse(c.notdev.begin(), c.notdev.end());
  std::reverse(c.segment.begin(), c.segment.end());
  std::reverse(c.excludenamelookup.begin(), c.excludenamelookup.end());
  std::reverse(c.headers.begin(), c.headers.end());
  std::reverse(c.hostlist.begin(), c.hostlist.end());
  std::reverse(c.iflist.begin(), c.iflist.end());
  std::reverse(c.ignorenet6.begin(), c.ignorenet6.end());
  std::reverse(c.dontignore6.begin(), c.dontignore6.end());
  std::reverse(c.segment6.begin(), c.segment6.end());
  std::reverse(c.excludenamelookup6.begin(), c.excludenamelookup6.end());
  std::reverse(c.exporters.begin(), c.exporters.end());
  return true;
}

bool reader::apply(const keyword_line& line) {
  const keyword* k = find_keyword(line.keyword, state_.flavor);
  if (k == nullptr)
    return reject(state_, state_.rejection_priority(), "unknown keyword %.*s in line %d", shown_size(line.keyword),
                  line.keyword.data(), line.number);
  return k->read(state_, line, *k);
}

bool reader::end_checks() {
  config& c = *state_.record;
  // The report reads the database alone: the agents' files are theirs.
  if (state_.flavor == reader_flavor::tollreport) return true;
  if (!c.have_filename) return reject(state_, LOG_ERR, "no filename given");
  if (!c.have_dumpname) return reject(state_, LOG_ERR, "no dumpfile given");
  if (state_.flavor == reader_flavor::tolleth && !c.have_headers)
    return reject(state_, LOG_ERR, "no header information given");
  if (c.dbdriver == db_driver::sqlite3) {
    // The file needs no server and no account: values left from a server's
    // configuration are read and not used.
    std::string unused;
    for (const auto& [name, value] : {std::pair{"serveraddress", &c.serveraddress}, std::pair{"mysqluser", &c.mysqluser},
                                      std::pair{"mysqlpassword", &c.mysqlpassword}})
      if (!value->empty()) unused += (unused.empty() ? "" : ", ") + std::string(name);
    if (!unused.empty()) note(state_, LOG_INFO, "config file: %s not used with dbdriver sqlite3\n", unused.c_str());
  }
  if (!c.have_debugname) {
    note(state_, LOG_INFO, "config file: no debugfile given, using /dev/null\n");
    c.debugname = "/dev/null";
  }
  return true;
}

}  // namespace

config_reading read_config_stream(std::istream& in, reader_flavor flavor) {
  reader r(flavor);
  try {
    return r.read(in);
  } catch (const std::bad_alloc&) {
    // Out of memory while copying a text: the reading is rejected like any
    // other failed one.
    return r.cut_short("out of memory");
  }
}

config_reading read_config(const char* fname, reader_flavor flavor) {
  std::ifstream file(fname, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    const int open_errno = errno;
    config_reading failed;
    failed.flavor = flavor;
    failed.reason = strerror(open_errno);
    failed.messages.push_back({LOG_ERR, "cannot open config file " + std::string(fname) + ": " + failed.reason + "\n"});
    return failed;
  }
  config_reading result = read_config_stream(file, flavor);
  if (result.record != nullptr) result.record->source = fname;
  return result;
}

void log_config_messages(const config_reading& reading) {
  for (const config_message& m : reading.messages) sys_log(m.priority, "%s", m.text.c_str());
}

config_ptr take_config_reading(config_reading&& reading, const config* in_force) {
  std::vector<dev2line_entry> lines = std::move(reading.lines);
  if (reading.flavor == reader_flavor::tolleth) {
    ::debug_level() = reading.debug_level.value_or(0);
  } else {
    if (reading.debug_level) ::debug_level() = *reading.debug_level;
    if (in_force != nullptr) lines.insert(lines.end(), in_force->device_lines.begin(), in_force->device_lines.end());
  }
  if (reading.record) reading.record->device_lines = std::move(lines);
  return std::move(reading.record);
}
