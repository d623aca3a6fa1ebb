/*
 * Turns the command line into report_options, or into the reason it is refused. parse_options
 * walks the arguments once: flags are set on the spot, while an option with a value passes
 * takes_value, which decides whether it is known, and then apply, which checks and stores the
 * value. The first bad argument ends the walk. What --html needs of --by is settled after the
 * walk, so the order of the two options does not matter.
 */
#include "report/options.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "common/base/ipv6.h"

namespace {

constexpr uint32_t TOP_MAX = 1000000;

std::optional<report_key> key_named(std::string_view name) {
  for (report_key key : {report_key::account, report_key::host, report_key::protocol, report_key::day,
                         report_key::hour})
    if (name == report_key_name(key)) return key;
  return std::nullopt;
}

// A plain decimal number from 0 (or 1) to max.
std::optional<uint32_t> whole_number(std::string_view text, uint64_t min, uint64_t max) {
  // Ten digits hold the largest uint32_t, 4294967295, and the longest text let in, 9999999999, is
  // far below the uint64_t limit, so the sum cannot wrap before the range check. Leading zeros
  // count too: 00000000001 has eleven characters and is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The address as the writer stores it; empty for anything that is not one.
std::optional<std::string> host_text(const std::string& text) {
  // The text is parsed and printed again so that different spellings of one address, such as IPv6
  // with its zeros written out or shortened, come out as the same text.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  ipv6_address v6;
  if (!parse_ipv6_address(text, v6)) return std::nullopt;
  // An IPv4-mapped text names an IPv4 host, which the writer stores dotted.
  if (is_ipv4_mapped(v6)) {
    in_addr mapped{mapped_ipv4(v6)};
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &mapped, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  char out[IPV6_TEXT_SIZE];
  ipv6_text(v6, out);
  return std::string(out);
}

bool read_by(std::string_view value, report_options& o, std::string& error) {
  // Clearing first drops the default key and the keys of an earlier --by, so the last --by
  // replaces the others whole.
  o.by.clear();
  // The default key list equals what --by account gives, so only this flag tells the two apart:
  // --html alone gets account and day, while --html with --by account is refused.
  o.by_given = true;
  while (true) {
    // With no comma left, substr takes the rest as the last name. An empty name matches no key, so
    // "account," and ",day" are refused as unknown.
    const size_t comma = value.find(',');
    const std::string_view name = value.substr(0, comma);
    const std::optional<report_key> key = key_named(name);
    if (!key) {
      error = "unknown --by key '" + std::string(name.substr(0, 32)) + "' (account, host, protocol, day or hour)";
      return false;
    }
    // Repeats are looked for before the limit, so account,day,day is told as a name given twice,
    // not as too many keys.
    for (report_key k : o.by)
      if (k == *key) {
        error = "--by names " + std::string(name) + " twice";
        return false;
      }
    if (o.by.size() == REPORT_KEYS_MAX) {
      error = "--by takes one or two keys";
      return false;
    }
    o.by.push_back(*key);
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// One option with its value.
bool apply(std::string_view name, const std::string& value, report_options& o, std::string& error) {
  if (name == "-c") {
    if (value.empty()) return error = "-c needs a file", false;
    o.config_path = value;
  } else if (name == "--from") {
    o.from = value;
  } else if (name == "--to") {
    o.to = value;
  } else if (name == "--by") {
    return read_by(value, o, error);
  } else if (name == "--account") {
    o.account = whole_number(value, 0, UINT32_MAX);
    if (!o.account) return error = "--account needs an account number (0 to 4294967295), not '" + value.substr(0, 32) + "'", false;
  } else if (name == "--host") {
    o.host = host_text(value);
    if (!o.host) return error = "--host needs an IPv4 or IPv6 address, not '" + value.substr(0, 64) + "'", false;
  } else if (name == "--top") {
    o.top = whole_number(value, 1, TOP_MAX);
    if (!o.top) return error = "--top needs a number from 1 to 1000000, not '" + value.substr(0, 32) + "'", false;
  } else if (name == "--format") {
    if (value == "table")
      o.format = report_format::table;
    else if (value == "csv")
      o.format = report_format::csv;
    else if (value == "json")
      o.format = report_format::json;
    else
      return error = "unknown --format '" + value.substr(0, 32) + "' (table, csv or json)", false;
  } else if (name == "--html") {
    if (value.empty()) return error = "--html needs a file", false;
    o.html_file = value;
  } else if (name == "--live") {
    if (value.empty()) return error = "--live needs an agent's dump file", false;
    o.live_file = value;
  }
  return true;
}

// Keep this list in step with the branches of apply: a name listed here but not handled there
// would be accepted and its value dropped, and one handled there but not listed here is refused as
// unknown.
bool takes_value(std::string_view name) {
  for (const char* n : {"-c", "--from", "--to", "--by", "--account", "--host", "--top", "--format", "--html", "--live"})
    if (name == n) return true;
  return false;
}

}  // namespace

std::optional<report_options> parse_options(const std::vector<std::string>& args, std::string& error) {
  report_options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // The walk goes on after --help, so a bad argument later on the line is still refused.
      o.help = true;
      continue;
    }
    if (arg == "-V" || arg == "--version") {
      o.version = true;
      continue;
    }
    if (arg == "-H") {
      o.human = true;
      continue;
    }
    std::string_view name = arg;
    std::string value;
    bool have_value = false;
    const size_t equals = arg.find('=');
    // Only long options may carry their value after "=", and the first "=" splits, so later ones
    // belong to the value. -c=FILE stays whole and is refused as an unknown option.
    if (arg.starts_with("--") && equals != std::string::npos) {
      name = std::string_view(arg).substr(0, equals);
      value = arg.substr(equals + 1);
      have_value = true;
    }
    if (!takes_value(name)) {
      error = arg.starts_with("-") ? "unknown option '" + arg.substr(0, 64) + "'"
                                   : "unexpected argument '" + arg.substr(0, 64) + "'";
      return std::nullopt;
    }
    if (!have_value) {
      if (i + 1 >= args.size()) {
        error = std::string(name) + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like: "--from --to" gives --from the value
      // "--to".
      value = args[++i];
    }
    if (!apply(name, value, o, error)) return std::nullopt;
  }
  // A page charts bytes per day unless --by says what.
  if (!o.html_file.empty() && !o.by_given) o.by = {report_key::account, report_key::day};
  if (!o.html_file.empty()) {
    bool time_key = false;
    for (report_key k : o.by) time_key = time_key || k == report_key::day || k == report_key::hour;
    if (!time_key) {
      error = "--html charts bytes per day or hour: --by needs day or hour";
      return std::nullopt;
    }
  }
  return o;
}

const char* usage_text() {
  return "Usage: tollreport [-c FILE] [--from WHEN] [--to WHEN] [--by KEY[,KEY]] [--account N]\n"
         "                  [--host ADDR] [--top N] [--format table|csv|json] [-H] [--html FILE]\n"
         "                  [--live DUMPFILE]\n"
         "       tollreport -h | --help | -V | --version\n"
         "  WHEN: today, yesterday, this-month, last-month, YYYY-MM, YYYY-MM-DD or\n"
         "        'YYYY-MM-DD hh:mm[:ss]' (local time; --to takes the whole day or month it names,\n"
         "        and an instant is the first time not taken); default this month\n"
         "  KEY:  account, host, protocol, day or hour (default account)\n";
}
