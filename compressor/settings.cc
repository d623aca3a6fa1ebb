#include "compressor/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

std::optional<std::string> text_of(const param_table& table, const char* name, int count) {
  const char* value = getparamvalue_byname(table, name, count);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Whole number of one key; message filled when it is missing or not a number.
std::optional<int> number_of(const param_table& table, const char* name, int count, std::string& message) {
  const char* value = getparamvalue_byname(table, name, count);
  if (value == nullptr) {
    message = std::string("Parameter \"") + name + "\" is missing in billing.conf\n";
    return std::nullopt;
  }
  std::optional<int> number = parse_whole_number(value);
  if (!number) message = std::string("Parameter \"") + name + "\" is not a whole number : '" + value + "'\n";
  return number;
}

}  // namespace

std::optional<compaction_settings> settings_from_params(const param_table& table, int count,
                                                        std::string& message) {
  compaction_settings s;
  s.host = text_of(table, "serveraddress", count);
  s.username = text_of(table, "mysqluser", count);
  s.password = text_of(table, "mysqlpassword", count);
  s.dbname = text_of(table, "mysqldatabase", count);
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
