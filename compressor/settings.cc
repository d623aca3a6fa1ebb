#include "compressor/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/db/database.h"

std::optional<int> parse_whole_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* digits = text + ((text[0] == '-' || text[0] == '+') ? 1 : 0);
  if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits)) return std::nullopt;
  errno = 0;
  long long value = strtoll(text, nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

namespace {

std::string_view trim_blanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The reader keeps blanks, so "actuality = 744" defines "actuality " and not
// the key: the message shows the line as it has to be written.
std::string blanks_message(const char* name, std::string_view value) {
  const std::string shown = std::strcmp(name, "mysqlpassword") == 0 ? "PASSWORD" : std::string(trim_blanks(value));
  return std::string("Parameter \"") + name + "\" has blanks around \"=\" in billing.conf: write " + name + "=" +
         shown + ", without blanks\n";
}

// The first of the first count entries whose name is name once the blanks
// around it are dropped, and which is not name itself; null when none is.
const param_entry* blanked_entry(const param_table& table, const char* name, int count) {
  for (int i = 0; i < count && i < PARAMS_MAX; ++i) {
    const char* entry = table.entries[i].name;
    if (std::strcmp(entry, name) != 0 && trim_blanks(entry) == name) return &table.entries[i];
  }
  return nullptr;
}

// The text of one key; a key written only with blanks around its "=" is
// refused (false, message filled), since the operator meant it.
bool text_of(const param_table& table, const char* name, int count, std::optional<std::string>& out,
             std::string& message) {
  if (const char* value = getparamvalue_byname(table, name, count)) {
    out = std::string(value);
    return true;
  }
  if (const param_entry* blanked = blanked_entry(table, name, count)) {
    message = blanks_message(name, blanked->value);
    return false;
  }
  return true;
}

// Whole number of one key; message filled when it is missing or not a number.
std::optional<int> number_of(const param_table& table, const char* name, int count, std::string& message) {
  const char* value = getparamvalue_byname(table, name, count);
  if (value == nullptr) {
    if (const param_entry* blanked = blanked_entry(table, name, count))
      message = blanks_message(name, blanked->value);
    else
      message = std::string("Parameter \"") + name + "\" is missing in billing.conf\n";
    return std::nullopt;
  }
  std::optional<int> number = parse_whole_number(value);
  if (number) return number;
  const std::string_view trimmed = trim_blanks(value);
  if (trimmed != value && parse_whole_number(std::string(trimmed).c_str()))
    message = blanks_message(name, trimmed);
  else
    message = std::string("Parameter \"") + name + "\" is not a whole number : '" + value + "'\n";
  return std::nullopt;
}

}  // namespace

std::optional<compaction_settings> settings_from_params(const param_table& table, int count,
                                                        std::string& message) {
  compaction_settings s;
  if (!text_of(table, "serveraddress", count, s.host, message) ||
      !text_of(table, "mysqluser", count, s.username, message) ||
      !text_of(table, "mysqlpassword", count, s.password, message) ||
      !text_of(table, "mysqldatabase", count, s.dbname, message))
    return std::nullopt;
  std::optional<std::string> driver;
  if (!text_of(table, "dbdriver", count, driver, message)) return std::nullopt;
  if (driver && !parse_db_driver(trim_blanks(*driver), s.driver)) {
    message = "Parameter \"dbdriver\" is neither mysql nor sqlite3 : '" + *driver + "'\n";
    return std::nullopt;
  }
  for (const std::string& entry : server_addresses(s.host.value_or(""))) {
    std::string error;
    if (!parse_server_address(entry, s.servers.emplace_back(), error)) {
      message = error + "\n";
      return std::nullopt;
    }
  }
  std::optional<int> actuality = number_of(table, "actuality", count, message);
  if (!actuality) return std::nullopt;
  // A negative age would reach past the present into the rows being written.
  if (*actuality < 0) {
    message = "Parameter \"actuality\" must be 0 or more : " + std::to_string(*actuality) + "\n";
    return std::nullopt;
  }
  std::optional<int> minter = number_of(table, "minter", count, message);
  if (!minter) return std::nullopt;
  if (*minter <= 0) {
    message = "Parameter \"minter\" must be greater than 0 : " + std::to_string(*minter) + "\n";
    return std::nullopt;
  }
  s.actuality = *actuality;
  s.minter = *minter;
  return s;
}
