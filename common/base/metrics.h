// The Prometheus text format (version 0.0.4) of an agent's counters, and
// the file it goes to: the node exporter's textfile collector reads every
// "*.prom" file of its directory at each scrape, so the file is replaced
// whole (a temporary file beside it, renamed into place) and a scrape never
// sees half of it.
//
//   metrics_text m("agent=\"tolleth\"");
//   m.family("tollmark_records", "gauge", "Traffic records in the table");
//   m.sample("tollmark_records", 1234);
//   write_metrics_file("/var/lib/prometheus/node-exporter/tolleth.prom", m.text());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// name="value" with the value escaped as the format wants (\\, \", \n).
std::string metric_label(std::string_view name, std::string_view value);

class metrics_text {
 public:
  // labels: the labels every sample carries, already as name="value" pairs
  // joined by commas (metric_label); may be empty.
  explicit metrics_text(std::string labels) : labels_(std::move(labels)) {}

  // Opens a family: its HELP and TYPE lines. Every sample of the family
  // follows before the next family opens.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the open family; extra: further labels of this sample.
  void sample(std::string_view name, uint64_t value, std::string_view extra = {});
  void sample(std::string_view name, double value, std::string_view extra = {});
  // A family of one sample.
  void counter(std::string_view name, std::string_view help, uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);

  const std::string& text() const { return text_; }

 private:
  void labels(std::string_view extra);
  std::string labels_;
  std::string text_;
};

// Replaces path with text: writes "<path>.tmp" (mode 0644, never through a
// symbolic link) and renames it over path. False with errno set when that
// failed; path is then as it was, and the temporary file removed.
bool write_metrics_file(const std::string& path, std::string_view text);
