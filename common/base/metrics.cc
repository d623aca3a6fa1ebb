/*
 * Builds the metrics text as one growing string and hands it to replace_file. family appends the
 * HELP and TYPE lines, and sample appends a line of name, labels and value; counter and gauge do
 * both for a family of one. The text keeps the order of the calls, so a family must be opened
 * before its samples.
 */
#include "common/base/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "common/base/write_all.h"

// Only the value is escaped, so name must already be a valid label name.
std::string metric_label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
  return out;
}

void metrics_text::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // HELP text escapes only the backslash and the line end.
  for (char c : help) {
    if (c == '\\')
      text_ += "\\\\";
    else if (c == '\n')
      text_ += "\\n";
    else
      text_ += c;
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Without labels no braces are written; a comma joins the two parts only when both exist: a="1"
// and b="2" give {a="1",b="2"}.
void metrics_text::labels(std::string_view extra) {
  if (labels_.empty() && extra.empty()) return;
  text_ += '{';
  text_ += labels_;
  if (!labels_.empty() && !extra.empty()) text_ += ',';
  text_ += extra;
  text_ += '}';
}

void metrics_text::sample(std::string_view name, uint64_t value, std::string_view extra) {
  text_ += name;
  labels(extra);
  char number[32];
  snprintf(number, sizeof number, " %" PRIu64 "\n", value);
  text_ += number;
}

void metrics_text::sample(std::string_view name, double value, std::string_view extra) {
  text_ += name;
  labels(extra);
  char number[48];
  // NaN is spelled out because printf writes it as "nan" or "-nan"; %.9g keeps nine significant
  // digits, so 1234567890.0 becomes 1.23456789e+09.
  if (std::isnan(value))
    snprintf(number, sizeof number, " NaN\n");
  else
    snprintf(number, sizeof number, " %.9g\n", value);
  text_ += number;
}

void metrics_text::counter(std::string_view name, std::string_view help, uint64_t value) {
  family(name, "counter", help);
  sample(name, value);
}

void metrics_text::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, value);
}

bool write_metrics_file(const std::string& path, std::string_view text) {
  // Readable by the exporter, which runs as a user of its own.
  return replace_file(path, text, 0644, stale_temporary::truncate);
}
