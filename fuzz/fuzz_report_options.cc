// tollreport's command line and its period: the input's lines are the
// arguments. Whatever they hold, the reading gives options or a reason, a
// period it gives starts before it ends, and the statement built from
// accepted options holds no quote but those around its own literals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/options.h"
#include "report/period.h"
#include "report/report_sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(arg);
  std::string error;
  const std::optional<report_options> options = parse_options(args, error);
  if (!options) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const civil_time now{2024, 12, 31, 23, 59, 59};
  const std::optional<report_period> period = make_period(options->from, options->to, now, error);
  if (!period) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (!(period->from < period->to)) __builtin_trap();
  const report_query query{options->by, *period, options->account, options->host, options->top};
  const std::string sql = sql_report(query, {{2024, 12}}, dialect_of(db_driver::mysql));
  if (sql.empty()) __builtin_trap();
  // Each literal the builder writes is a time or an address: no quote can
  // come from outside, so the quotes pair up.
  size_t quotes = 0;
  for (char c : sql) quotes += c == '\'';
  if (quotes % 2 != 0 || sql.find(';') != std::string::npos) __builtin_trap();
  return 0;
}
