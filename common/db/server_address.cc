/*
 * Turns one configured text entry into either a socket path or a host with an optional port.
 * parse_server_address resets its result, then screens the characters, then decides by the first
 * character: slash, bracket or anything else. Each refusal goes through refuse, which words the
 * error and returns false, and leaves the result at its defaults.
 */
#include "common/db/server_address.h"

#include <strings.h>

namespace {

// The entry as a log line can hold it: control characters shown as '?'.
std::string shown(std::string_view entry) {
  std::string out(entry);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Returns false in every case, so that a caller can refuse and return in one statement.
bool refuse(std::string_view entry, const std::string& why, std::string& error) {
  error = "serveraddress entry '" + shown(entry) + "': " + why;
  return false;
}

// A TCP port: decimal digits only, 1 to 65535.
bool read_port(std::string_view text, int& port) {
  // Five digits at most keep value within 99999, so the sum below cannot overflow; "003307" is
  // refused for its length, "03307" reads as 3307.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool port_into(std::string_view entry, std::string_view text, server_address& out, std::string& error) {
  if (read_port(text, out.port)) return true;
  return refuse(entry, "port '" + shown(text) + "' is not a number from 1 to 65535", error);
}

}  // namespace

bool parse_server_address(std::string_view entry, server_address& out, std::string& error) {
  out = server_address{};
  for (char c : entry) {
    // No host name, address or socket path of ours holds one; a blank in
    // the middle is two entries without their comma.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return refuse(entry, "holds a blank or a control character", error);
  }
  if (entry.empty()) return true;
  // Tested before brackets and colons are looked for, so a path may hold either.
  if (entry.front() == '/') {
    if (entry.size() > SERVER_SOCKET_PATH_MAX)
      return refuse(entry, "socket path longer than " + std::to_string(SERVER_SOCKET_PATH_MAX) + " characters",
                    error);
    out.socket = std::string(entry);
    return true;
  }
  if (entry.find('/') != std::string_view::npos) return refuse(entry, "a socket path must be absolute", error);

  std::string_view host = entry;
  std::string_view port;
  bool has_port = false;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return refuse(entry, "'[' without its ']'", error);
    // For "[2001:db8::5]:3307" close is 12, host the 11 characters between the brackets and rest
    // ":3307".
    host = entry.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos || host.find_first_of("[]") != std::string_view::npos)
      return refuse(entry, "'" + shown(host) + "' between the brackets is not an IPv6 address", error);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse(entry, "only ':PORT' may follow ']'", error);
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    if (entry.find_first_of("[]") != std::string_view::npos)
      return refuse(entry, "an IPv6 address with a port is written [ADDRESS]:PORT", error);
    const size_t colon = entry.find(':');
    // Two colons or more are an IPv6 address, which has no port without
    // its brackets.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      has_port = true;
      if (host.empty()) return refuse(entry, "no host before the port", error);
    }
  }
  // has_port, not an empty port text, tells "db" from "db:": the first keeps port 0, the second is
  // refused.
  if (has_port && !port_into(entry, port, out, error)) return false;
  out.host = std::string(host);
  // Compared without regard to case; a bare "localhost" keeps its name.
  if (has_port && strcasecmp(out.host.c_str(), "localhost") == 0) out.host = "127.0.0.1";
  return true;
}
