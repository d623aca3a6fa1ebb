// Where one entry of "serveraddress" says the database server is, read the
// same way by the agents' writers and by the compactor:
//
//   db.example.net            a host, on the client library's port
//   db.example.net:3307       a host and a TCP port
//   192.0.2.5:3307            the same with an IPv4 address
//   [2001:db8::5]:3307        an IPv6 address and a port (brackets alone,
//                             [2001:db8::5], give the address without one)
//   2001:db8::5               more than one colon and no brackets: an IPv6
//                             address without a port
//   /run/mysqld/mysqld.sock   an absolute path: the server's Unix socket
//   (empty)                   the client library's defaults
//
// Without a port, or a socket, the client library's own defaults apply,
// MYSQL_TCP_PORT and MYSQL_UNIX_PORT among them. The client reaches
// "localhost" through its socket whatever port it is given, so localhost
// with a port is taken as 127.0.0.1 on that port: the port was asked for.
#pragma once

#include <string>
#include <string_view>

struct server_address {
  std::string host;    // empty: the client library's default
  int port = 0;        // 1 to 65535; 0: the client library's default
  std::string socket;  // the Unix socket's path, or empty
};

// The longest socket path a Unix socket address holds (its NUL aside).
inline constexpr size_t SERVER_SOCKET_PATH_MAX = 107;

// Reads one entry (blanks around it already dropped). False with the
// operator's reason in error, which names the entry.
bool parse_server_address(std::string_view entry, server_address& out, std::string& error);
