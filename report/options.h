// tollreport's command line, read into what the report asks for. Pure: the
// arguments in, the options or the reason they are refused out.
//
//   tollreport [-c FILE] [--from WHEN] [--to WHEN] [--by KEY[,KEY]]
//              [--account N] [--host ADDR] [--top N]
//              [--format table|csv|json] [-H] [--html FILE] [--live DUMPFILE]
//   tollreport -h | --help | -V | --version
//
// Every option takes its value as the next argument or after "=".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/report_rows.h"

enum class report_format { table, csv, json };

struct report_options {
  std::string config_path = "/etc/billing.conf";
  std::optional<std::string> from;  // the bounds as given (period.h)
  std::optional<std::string> to;
  std::vector<report_key> by{report_key::account};
  bool by_given = false;
  std::optional<uint32_t> account;  // vg_id
  // The local host as the database holds it: an IPv4 address in dotted
  // decimal, an IPv6 one in the writer's RFC 5952 text.
  std::optional<std::string> host;
  std::optional<uint32_t> top;
  report_format format = report_format::table;
  bool human = false;       // -H: sizes in KiB, MiB, ... in the table and the page
  std::string html_file;    // --html FILE: the page, beside the format on standard output
  std::string live_file;    // --live DUMPFILE: an agent's dump file whose records count too
  bool help = false;
  bool version = false;
};

// The options of argv[1...]; empty with the operator's reason in error.
std::optional<report_options> parse_options(const std::vector<std::string>& args, std::string& error);

// The usage text, for --help and after a refused option.
const char* usage_text();
