/*
 * Turns one finished report_result into text in three forms: an aligned table, CSV and JSON. All
 * three walk result.by for the key columns and result.groups for the rows, and the table and JSON
 * add the totals. They keep the same column order: keys, figures, the limit when account is among
 * the keys, the archive mark, and the live mark when with_live is set. Each call builds its own
 * string and shares no state with another. A group's keys must run parallel to result.by, since
 * they are read by the same index.
 */
#include "report/report_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Decides in all three formats whether the c_limit column exists. Head and rows must use the same
// answer, or the columns shift against each other.
bool has_account(const report_result& r) {
  return std::find(r.by.begin(), r.by.end(), report_key::account) != r.by.end();
}

// Changes ASCII a to z only, by arithmetic, so the result doesn't depend on the locale and other
// bytes pass unchanged.
std::string upper(const char* text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// Reads the text as unsigned char, so a byte from 0x80 up isn't taken for a negative value below
// 0x20; such bytes are copied as they are.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text) {
  // Plain text goes out unquoted. Otherwise the field is wrapped in quotes and each quote inside
  // is doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Keys that JSON may give as bare numbers; report_json still checks that the text is all digits.
bool numeric_key(report_key key) { return key == report_key::account || key == report_key::protocol; }

}  // namespace

std::string human_bytes(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Picks the largest unit that leaves a value below 1024: 1536 bytes stay at 1.5 KiB, 3 * 1024 *
  // 1024 become 3.0 MiB. The largest uint64_t is about 16 EiB, so the last unit is enough, and the
  // bound on unit keeps the index inside the array.
  while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// Only the table uses this here. CSV and JSON write the raw key, so a program reading them still
// gets 0.
std::string shown_key(report_key key, const std::string& text) {
  if (key == report_key::account && text == "0") return "0 (none)";
  return text;
}

// Collects every cell first, with the head as the first row and the totals as the last, because a
// column's width is known only when all rows are in. No row may have more cells than the head,
// since width has one entry for each head cell.
std::string report_table(const report_result& result, const report_period& period, bool human) {
  const bool account = has_account(result);
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head;
  for (report_key k : result.by) head.push_back(upper(report_key_name(k)));
  for (const char* h : {"BYTES IN", "BYTES OUT", "RECORDS"}) head.push_back(h);
  if (account) head.push_back("C_LIMIT");
  head.push_back("ARCHIVE");
  if (result.with_live) head.push_back("LIVE");
  cells.push_back(head);
  // The human flag changes the two byte columns only; record counts stay plain numbers.
  auto size = [&](uint64_t b) { return human ? human_bytes(b) : std::to_string(b); };
  auto figures = [&](std::vector<std::string>& row, const report_figures& f) {
    row.push_back(size(f.bytes_in));
    row.push_back(size(f.bytes_out));
    row.push_back(std::to_string(f.records));
  };
  for (const report_group& g : result.groups) {
    std::vector<std::string> row;
    for (size_t i = 0; i < result.by.size(); ++i) row.push_back(shown_key(result.by[i], g.keys[i]));
    figures(row, g.figures);
    if (account) row.push_back(g.c_limit ? std::to_string(*g.c_limit) : "-");
    row.push_back(g.figures.from_archive ? "yes" : "-");
    if (result.with_live) row.push_back(g.figures.live ? "yes" : "-");
    cells.push_back(row);
  }
  std::vector<std::string> total{"TOTAL"};
  // TOTAL fills the first key column, so blanks are needed from the second on: with three keys,
  // two blanks. This counts on result.by holding at least one key.
  for (size_t i = 1; i < result.by.size(); ++i) total.push_back("");
  figures(total, result.totals);
  // Limits aren't summed; the blank cell keeps the marks after it under their heads.
  if (account) total.push_back("");
  total.push_back(result.totals.from_archive ? "yes" : "-");
  if (result.with_live) total.push_back(result.totals.live ? "yes" : "-");
  cells.push_back(total);

  std::vector<size_t> width(head.size(), 0);
  for (const auto& row : cells)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  const size_t first_figure = result.by.size();
  std::string out = "Period: " + civil_text(period.from) + " to " + civil_text(period.to) +
                    " (local time, the end not included)\n";
  for (size_t r = 0; r < cells.size(); ++r) {
    const auto& row = cells[r];
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // Can't wrap below zero, as width is the maximum over these same rows. With one key, the
      // limit and the live mark, a row has 7 cells: cells 1 to 4 go to the right, while the key in
      // 0 and the marks in 5 and 6 go to the left.
      const size_t pad = width[i] - row[i].size();
      // Keys and the marks to the left, figures to the right.
      const bool right = i >= first_figure && i + 1 < row.size() - (result.with_live ? 1 : 0);
      if (i) line += "  ";
      if (right) line += std::string(pad, ' ') + row[i];
      else line += row[i] + (i + 1 < row.size() ? std::string(pad, ' ') : "");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  for (const std::string& note : report_footnotes(result)) out += "(" + note + ")\n";
  return out;
}

// Gives the notes in a fixed order, and none when nothing was cut, archived or live. With 10 of 57
// groups kept, the first note reads "10 of 57 groups shown; the total is of all".
std::vector<std::string> report_footnotes(const report_result& result) {
  std::vector<std::string> notes;
  if (result.groups.size() < result.total_groups)
    notes.push_back(std::to_string(result.groups.size()) + " of " + std::to_string(result.total_groups) +
                    " groups shown; the total is of all");
  if (result.totals.from_archive)
    notes.push_back(
        "archive: some rows were compacted into trafYYYYMM tables; their record counts and times are the "
        "compaction's");
  if (result.totals.live)
    notes.push_back(
        "live: some records are still in the agent's dump file, not written to the database yet; they are "
        "placed at the time traffic was last counted for them");
  return notes;
}

// Writes a head line and one line for each group, ended by CR LF. Totals and footnotes are left
// out, so every line after the head is a group.
std::string report_csv(const report_result& result) {
  const bool account = has_account(result);
  std::string out;
  for (report_key k : result.by) out += std::string(report_key_name(k)) + ",";
  out += "bytes_in,bytes_out,records";
  if (account) out += ",c_limit";
  out += result.with_live ? ",archive,live\r\n" : ",archive\r\n";
  for (const report_group& g : result.groups) {
    for (size_t i = 0; i < result.by.size(); ++i) out += csv_field(g.keys[i]) + ",";
    out += std::to_string(g.figures.bytes_in) + "," + std::to_string(g.figures.bytes_out) + "," +
           std::to_string(g.figures.records);
    // A group without a limit gives an empty field here, where the table shows "-" and JSON null.
    if (account) out += "," + (g.c_limit ? std::to_string(*g.c_limit) : std::string());
    out += g.figures.from_archive ? ",1" : ",0";
    if (result.with_live) out += g.figures.live ? ",1" : ",0";
    out += "\r\n";
  }
  return out;
}

// The groups count inside totals is total_groups, so it can be larger than the length of the
// groups array when the list was cut.
std::string report_json(const report_result& result, const report_period& period) {
  const bool account = has_account(result);
  std::string out = "{\"from\": " + json_string(civil_text(period.from)) + ", \"to\": " +
                    json_string(civil_text(period.to)) + ", \"by\": [";
  for (size_t i = 0; i < result.by.size(); ++i) out += (i ? ", " : "") + json_string(report_key_name(result.by[i]));
  out += "],\n \"groups\": [";
  // Used for the groups and the totals alike, so both carry the same fields.
  auto figures = [&](const report_figures& f) {
    return "\"bytes_in\": " + std::to_string(f.bytes_in) + ", \"bytes_out\": " + std::to_string(f.bytes_out) +
           ", \"records\": " + std::to_string(f.records) + ", \"archived\": " + (f.from_archive ? "true" : "false") +
           (result.with_live ? std::string(", \"live\": ") + (f.live ? "true" : "false") : std::string());
  };
  for (size_t n = 0; n < result.groups.size(); ++n) {
    const report_group& g = result.groups[n];
    out += n ? ",\n  {" : "\n  {";
    for (size_t i = 0; i < result.by.size(); ++i) {
      // Bare only when the text is nothing but digits: a protocol "6" is written as 6, while a
      // name or an empty text is quoted, because unquoted it would break the JSON.
      const bool number = numeric_key(result.by[i]) && !g.keys[i].empty() &&
                          g.keys[i].find_first_not_of("0123456789") == std::string::npos;
      out += json_string(report_key_name(result.by[i])) + ": " + (number ? g.keys[i] : json_string(g.keys[i])) + ", ";
    }
    out += figures(g.figures);
    if (account) out += ", \"c_limit\": " + (g.c_limit ? std::to_string(*g.c_limit) : std::string("null"));
    out += "}";
  }
  out += "],\n \"totals\": {" + figures(result.totals) + ", \"groups\": " + std::to_string(result.total_groups) + "}}\n";
  return out;
}
