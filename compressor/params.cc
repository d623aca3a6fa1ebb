#include "compressor/params.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <iterator>

param_table params;

namespace {

// One read of at most PARAM_LINE - 1 characters that stops after a line end,
// as fgets does; false at end of input. Text after a NUL byte is dropped, as
// the reader sees each read as a C string.
bool read_part(std::istream& in, std::string& part, bool& ended_line) {
  part.clear();
  ended_line = false;
  char c;
  while (static_cast<int>(part.size()) < PARAM_LINE - 1 && in.get(c)) {
    part.push_back(c);
    if (c == '\n') {
      ended_line = true;
      break;
    }
  }
  if (part.empty()) return false;
  part.resize(strlen(part.c_str()));
  return true;
}

// Copies at most PARAM_TEXT - 1 characters of text into dest; true when
// something had to be left out.
bool copy_cut(char (&dest)[PARAM_TEXT], const std::string& text) {
  size_t n = text.size() < PARAM_TEXT - 1 ? text.size() : PARAM_TEXT - 1;
  memcpy(dest, text.data(), n);
  dest[n] = '\0';
  return n < text.size();
}

// The pieces between runs of "=", as strtok(line, "=") gives them: never
// empty, none for a line made only of "=".
std::vector<std::string> split_at_equals(const std::string& line) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of('=', pos);
    if (start == std::string::npos) break;
    size_t end = line.find('=', start);
    if (end == std::string::npos) end = line.size();
    pieces.push_back(line.substr(start, end - start));
    pos = end;
  }
  return pieces;
}

// Index of name in COMPACTOR_KEYS, or -1; with any_case, the key that name
// spells in another case.
int key_index(const char* name, bool any_case) {
  for (size_t i = 0; i < std::size(COMPACTOR_KEYS); ++i)
    if ((any_case ? strcasecmp(name, COMPACTOR_KEYS[i]) : strcmp(name, COMPACTOR_KEYS[i])) == 0)
      return static_cast<int>(i);
  return -1;
}

// The notes of one entry of the compactor's keys; first_line holds, per
// key, the line that gave it first (0: none yet).
void note_key(const param_entry& entry, int line_no, bool ended_line, int (&first_line)[std::size(COMPACTOR_KEYS)],
              std::vector<std::string>& notes) {
  const std::string at = "billing.conf line " + std::to_string(line_no) + ": ";
  const int key = key_index(entry.name, false);
  if (key < 0) {
    const int other_case = key_index(entry.name, true);
    if (other_case >= 0)
      notes.push_back(at + "name \"" + entry.name + "\" is not read: the compactor's names are lower case (" +
                      COMPACTOR_KEYS[other_case] + ")");
    return;
  }
  if (first_line[key] != 0) {
    notes.push_back(at + "\"" + entry.name + "\" given again; the compactor keeps the value of line " +
                    std::to_string(first_line[key]));
    return;
  }
  first_line[key] = line_no;
  const bool secret = strcmp(entry.name, "mysqlpassword") == 0;
  const std::string shown = secret ? std::string("it stands") : "'" + std::string(entry.value) + "'";
  if (entry.value[0] == '\0' && !secret)
    notes.push_back(at + "\"" + entry.name + "\" has no value; read as empty");
  else if (strpbrk(entry.value, " \t\r#") != nullptr)
    notes.push_back(at + "value of \"" + entry.name + "\" holds a blank, a tab, a carriage return or a \"#\"; read as " +
                    shown);
  if (!ended_line)
    notes.push_back(at + "no line end after the value of \"" + entry.name +
                    "\": its last character is not read; read as " + shown);
}

}  // namespace

int read_params(std::istream& in, param_table& table, std::vector<std::string>& notes) {
  int count = 0;
  int first_line[std::size(COMPACTOR_KEYS)] = {};
  int line_no = 1;  // line of the file that the next part starts in
  std::string part;
  bool ended_line = false;
  for (; read_part(in, part, ended_line); line_no += ended_line ? 1 : 0) {
    if (part[0] == '#' || part[0] == '\n') continue;
    if (count == PARAMS_MAX) {
      notes.push_back("billing.conf line " + std::to_string(line_no) + ": more than " +
                      std::to_string(PARAMS_MAX) + " entries, this line and the lines after it are ignored");
      break;
    }
    param_entry& entry = table.entries[count++];
    entry = param_entry{};
    std::vector<std::string> pieces = split_at_equals(part);
    if (pieces.empty()) continue;
    if (copy_cut(entry.name, pieces.front()))
      notes.push_back("billing.conf line " + std::to_string(line_no) + ": name longer than " +
                      std::to_string(PARAM_TEXT - 1) + " characters, cut to its first " +
                      std::to_string(PARAM_TEXT - 1));
    // Every further piece replaces the value, less its last character (the
    // line end of the usual name=value line), so only the last one counts.
    if (pieces.size() > 1) {
      const std::string& last = pieces.back();
      if (copy_cut(entry.value, last.substr(0, last.size() - 1)))
        notes.push_back("billing.conf line " + std::to_string(line_no) + ": value of \"" + entry.name +
                        "\" longer than " + std::to_string(PARAM_TEXT - 1) + " characters, cut to its first " +
                        std::to_string(PARAM_TEXT - 1));
      note_key(entry, line_no, ended_line, first_line, notes);
    }
  }
  return count;
}

const char* getparamvalue_byname(const param_table& table, const char* name, int count) {
  if (count > PARAMS_MAX) count = PARAMS_MAX;
  for (int i = 0; i < count; ++i)
    if (strcmp(table.entries[i].name, name) == 0) return table.entries[i].value;
  return nullptr;
}

int readconfig(std::vector<std::string>& notes) {
  std::ifstream in(PARAMS_PATH, std::ios::binary);
  if (!in.is_open()) return -1;  // errno still the open's
  return read_params(in, params, notes);
}
