// The compactor's own reader of /etc/billing.conf: every name=value line into
// a fixed table of text pairs, looked up by exact name.
//
// It is not the agents' reader: only a "#" in the first column makes a
// comment, nothing is trimmed, names are case-sensitive, and lines are read
// 131 characters at a time, so a longer line fills one entry per part.
//
// The table keeps its fixed shape (100 entries of 49-character names and
// values). What does not fit is cut at the border, never written past it, and
// each cut leaves a note for the operator:
//   - a name or value over 49 characters keeps its first 49;
//   - entries after the 100th are not stored.
// A line of one of the compactor's keys is also noted when its value is
// likely not what the operator meant, though it is read as it stands: an
// empty value, a blank, tab, carriage return or "#" in it, a last line
// without a line end (which loses the value's last character), a key given
// again (the first wins here, the last in the agents), and a key written
// in another case, which is not read at all.
#pragma once

#include <istream>
#include <string>
#include <vector>

inline constexpr int PARAMS_MAX = 100;      // entries in the table
inline constexpr int PARAM_TEXT = 50;       // bytes of a name or a value, NUL included
inline constexpr int PARAM_LINE = 132;      // bytes of one read, NUL included

inline constexpr const char* PARAMS_PATH = "/etc/billing.conf";
// Followed by ": " and the system's reason, and a line end.
inline constexpr const char* PARAMS_OPEN_FAILED = "\nCan't open config file /etc/billing.conf";

// The names the compaction looks up.
inline constexpr const char* COMPACTOR_KEYS[] = {"serveraddress", "mysqluser", "mysqlpassword",
                                                  "mysqldatabase", "dbdriver", "actuality", "minter"};

struct param_entry {
  char name[PARAM_TEXT];
  char value[PARAM_TEXT];
};

struct param_table {
  param_entry entries[PARAMS_MAX];
};

// Fills table from in, entries in file order from index 0, and returns the
// number filled. Each cut made to fit the table adds one line of text (without
// line end) to notes, naming the line of the file.
int read_params(std::istream& in, param_table& table, std::vector<std::string>& notes);

// The value of the first of the first count entries whose name is exactly
// name; null when there is none. The pointer refers into table.
const char* getparamvalue_byname(const param_table& table, const char* name, int count);

// The program's table and its count, filled by readconfig.
extern param_table params;

// Reads PARAMS_PATH into params and returns the count, or -1 (errno set) when
// the file cannot be opened; the caller owns the fatal path and its message.
int readconfig(std::vector<std::string>& notes);
