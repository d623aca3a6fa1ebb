/*
 * Checks how one serveraddress entry becomes a host, a port or a socket path, and how a
 * comma-separated value is cut into such entries. A table pairs entries with either the fields
 * they must yield or the exact text of the refusal, and one loop runs parse_server_address over it
 * and compares the side that applies. The second test chains server_addresses and
 * parse_server_address, so that what the splitter hands out must be fit for the parser as it
 * stands.
 */
#include "common/db/server_address.h"

#include <gtest/gtest.h>

#include <string>

#include "common/db/database.h"

namespace {

// The defaults are what an accepted entry must yield for a part it does not name: an empty host,
// port 0, an empty socket. A row that gives only a host therefore also asserts that neither port
// nor socket was set. host and socket are bare pointers, so the text behind them must outlive the
// table.
struct address_case {
  std::string entry;
  bool accepted;
  const char* host = "";
  int port = 0;
  const char* socket = "";
  std::string error = "";  // when refused
};

TEST(ServerAddress, EntriesNameAHostAPortOrASocket) {
  // The slash plus SERVER_SOCKET_PATH_MAX - 1 letters is exactly the longest path accepted; the
  // same path with one more letter is refused with a text that gives the limit as 107. It is a
  // named variable declared before the table because a row keeps its c_str().
  const std::string longest_socket = "/" + std::string(SERVER_SOCKET_PATH_MAX - 1, 's');
  const address_case cases[] = {
      {"", true},
      {"localhost", true, "localhost"},
      {"db.example.net", true, "db.example.net"},
      {"db.example.net:3307", true, "db.example.net", 3307},
      {"192.0.2.5:13306", true, "192.0.2.5", 13306},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"127.0.0.1:03306", true, "127.0.0.1", 3306},
      // The client would take the socket for localhost, port or not.
      {"localhost:13306", true, "127.0.0.1", 13306},
      {"LocalHost:13306", true, "127.0.0.1", 13306},
      {"[2001:db8::5]:3307", true, "2001:db8::5", 3307},
      {"[::1]:13306", true, "::1", 13306},
      {"[2001:db8::5]", true, "2001:db8::5"},
      {"[fe80::1%eth0]:3306", true, "fe80::1%eth0", 3306},
      // More than one colon without brackets: an address, no port.
      {"2001:db8::5", true, "2001:db8::5"},
      {"::1", true, "::1"},
      {"2001:db8::5:3307", true, "2001:db8::5:3307"},
      {"::ffff:192.0.2.5", true, "::ffff:192.0.2.5"},
      {"/run/mysqld/mysqld.sock", true, "", 0, "/run/mysqld/mysqld.sock"},
      {longest_socket, true, "", 0, longest_socket.c_str()},

      {"db:", false, "", 0, "", "serveraddress entry 'db:': port '' is not a number from 1 to 65535"},
      {"db:0", false, "", 0, "", "serveraddress entry 'db:0': port '0' is not a number from 1 to 65535"},
      {"db:65536", false, "", 0, "", "serveraddress entry 'db:65536': port '65536' is not a number from 1 to 65535"},
      {"db:99999999999", false, "", 0, "",
       "serveraddress entry 'db:99999999999': port '99999999999' is not a number from 1 to 65535"},
      {"db:-1", false, "", 0, "", "serveraddress entry 'db:-1': port '-1' is not a number from 1 to 65535"},
      {"db:+3306", false, "", 0, "", "serveraddress entry 'db:+3306': port '+3306' is not a number from 1 to 65535"},
      {"db:33o6", false, "", 0, "", "serveraddress entry 'db:33o6': port '33o6' is not a number from 1 to 65535"},
      {"db:mysql", false, "", 0, "", "serveraddress entry 'db:mysql': port 'mysql' is not a number from 1 to 65535"},
      {":3306", false, "", 0, "", "serveraddress entry ':3306': no host before the port"},
      {"[2001:db8::5]:", false, "", 0, "",
       "serveraddress entry '[2001:db8::5]:': port '' is not a number from 1 to 65535"},
      {"[2001:db8::5]:x", false, "", 0, "",
       "serveraddress entry '[2001:db8::5]:x': port 'x' is not a number from 1 to 65535"},
      {"[2001:db8::5", false, "", 0, "", "serveraddress entry '[2001:db8::5': '[' without its ']'"},
      {"[2001:db8::5]3307", false, "", 0, "", "serveraddress entry '[2001:db8::5]3307': only ':PORT' may follow ']'"},
      {"[]:3306", false, "", 0, "", "serveraddress entry '[]:3306': '' between the brackets is not an IPv6 address"},
      {"[db.example.net]:3306", false, "", 0, "",
       "serveraddress entry '[db.example.net]:3306': 'db.example.net' between the brackets is not an IPv6 address"},
      {"[[::1]]:3306", false, "", 0, "",
       "serveraddress entry '[[::1]]:3306': '[::1' between the brackets is not an IPv6 address"},
      {"2001:db8::5]:3307", false, "", 0, "",
       "serveraddress entry '2001:db8::5]:3307': an IPv6 address with a port is written [ADDRESS]:PORT"},
      {"run/mysqld/mysqld.sock", false, "", 0, "",
       "serveraddress entry 'run/mysqld/mysqld.sock': a socket path must be absolute"},
      {"localhost:/run/mysqld/mysqld.sock", false, "", 0, "",
       "serveraddress entry 'localhost:/run/mysqld/mysqld.sock': a socket path must be absolute"},
      {longest_socket + "s", false, "", 0, "",
       "serveraddress entry '" + longest_socket + "s': socket path longer than 107 characters"},
      {"db example", false, "", 0, "", "serveraddress entry 'db example': holds a blank or a control character"},
      {std::string("db\0x", 4), false, "", 0, "", "serveraddress entry 'db?x': holds a blank or a control character"},
      {"db\x1b[2J", false, "", 0, "", "serveraddress entry 'db?[2J': holds a blank or a control character"},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.entry);
    server_address got;
    // No row expects -1, so an entry without a port passes only if the parser itself writes 0.
    got.port = -1;
    std::string error;
    // A wrong verdict ends the test here: after it, neither the fields nor the error text would be
    // worth comparing.
    ASSERT_EQ(parse_server_address(c.entry, got, error), c.accepted) << error;
    if (c.accepted) {
      EXPECT_EQ(got.host, c.host);
      EXPECT_EQ(got.port, c.port);
      EXPECT_EQ(got.socket, c.socket);
    } else {
      // The reason is one line that names the entry, whatever it held.
      EXPECT_EQ(error, c.error);
    }
  }
}

// A value of several entries is split before each is read: the forms of one
// entry mix freely in a list.
TEST(ServerAddress, ListsMixTheForms) {
  // Four commas make five pieces, but the one between ",," is empty and must be dropped, which
  // leaves four entries. The blanks around the pieces must go as well.
  const std::string value = " db1:3307 , [2001:db8::5]:3308,/run/mysqld/mysqld.sock,, 2001:db8::6 ";
  std::vector<server_address> read;
  for (const std::string& entry : server_addresses(value)) {
    server_address a;
    std::string error;
    // The parser refuses an entry that holds a blank, so this fails if the splitter leaves one at
    // either end.
    ASSERT_TRUE(parse_server_address(entry, a, error)) << error;
    read.push_back(a);
  }
  // The indexed reads below need all four elements, hence ASSERT.
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].host + ":" + std::to_string(read[0].port), "db1:3307");
  // The brackets only set the address apart from its port; the host is kept without them.
  EXPECT_EQ(read[1].host + ":" + std::to_string(read[1].port), "2001:db8::5:3308");
  EXPECT_EQ(read[2].socket, "/run/mysqld/mysqld.sock");
  // The last ":0" is the port of an entry that named none, joined on by this line, and not a part
  // of the address.
  EXPECT_EQ(read[3].host + ":" + std::to_string(read[3].port), "2001:db8::6:0");
}

}  // namespace
