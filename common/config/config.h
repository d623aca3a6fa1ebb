// The configuration record of both agents, its reader, and the network-list
// membership tests. The room holds no record in force: each agent's main
// owns its own (a config_ptr) and hands it by reference to what reads it.
//
// Lists hold their entries head first: each list keyword puts its new element
// in front, so element 0 is the one of the last line of that keyword in the
// file (for the device list, the capture device).
#pragma once

#include <net/if.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/ipv6.h"
#include "common/config/db_driver.h"

struct ipnetwork {
  uint32_t netnumber = 0;  // network byte order
  uint32_t netmask = 0;    // network byte order
};

struct promisc_device {
  std::string name;
  int reset = 0;
  struct ifreq oldifr {};  // kept for the record's layout; nothing fills or reads it
};

struct mon_host_struct {
  uint32_t ipaddr = 0;  // network byte order
};

struct headerdat {
  std::string name;
  int l = 0;
  int offset = 0;
  int type = 0;
};

struct dev2line_entry {
  std::string netinterface;
  std::string line;
};

// One "sampling" line: the exporters it names and their rate, 1 in rate.
struct sampling_rate_entry {
  ipv6_network exporters;
  uint32_t rate = 1;
};

struct config {
  std::string filename;       // logfile (required)
  std::string dumpname;       // dumpfile (required)
  std::string debugname;      // debugfile, "/dev/null" when absent
  std::string serveraddress;
  std::string mysqluser;
  std::string mysqlpassword;
  std::string mysqldatabase;
  // The account tollreport connects as, one that may only read (keywords
  // "reportuser" and "reportpassword"); without reportuser it takes
  // mysqluser and mysqlpassword. The agents read them and do not use them.
  std::string reportuser;
  std::string reportpassword;
  bool have_reportuser = false;
  std::string writemode;      // "file" (any case) selects the text log
  // The billing database: a MariaDB or MySQL server, or with sqlite3 the
  // SQLite file that mysqldatabase names.
  db_driver dbdriver = db_driver::mysql;
  int flush = 300;
  int fdelay = 60;
  uint32_t ignoremask = 0xFFFFFFFFu;
  int err_delay = 3;
  std::vector<ipnetwork> ignorenet;
  std::vector<ipnetwork> dontignore;
  std::vector<promisc_device> promisc;
  std::vector<promisc_device> notdev;
  ipnetwork dynamicnet;
  std::vector<ipnetwork> segment;
  uint32_t actuality = 744;
  uint32_t fitful = 100;
  std::vector<ipnetwork> excludenamelookup;
  std::vector<headerdat> headers;
  std::vector<mon_host_struct> hostlist;
  std::vector<promisc_device> iflist;
  uint32_t masqif = 0;
  std::string d_user;
  std::string d_group;
  int port = 7223;
  std::string dynamicip;
  int disabled = 0;           // bit 1 << n leaves field n out
  // Records the live table may hold before a flush comes at once, whatever
  // the flush interval; 0: no bound.
  uint32_t maxrecords = 4000000;
  // true: only every second frame or flow record that passes the rules is
  // registered, for a capture point that sees each frame twice; false: every
  // one is ("alternation off").
  bool alternation = true;
  // The file that each flush replaces with the agent's counters in the
  // Prometheus text format (metrics.h); empty: none.
  std::string metricsfile;

  // The sources tollflow reads datagrams from (keyword "exporter", address
  // or address/prefix, repeatable), an IPv4 network as its IPv4-mapped
  // network (ipv4_mapped, prefix + 96); empty: every source is read.
  std::vector<ipv6_network> exporters;
  // tollflow's second port, for sFlow (keyword "sflowport"; sFlow is read
  // on dport as well); 0: none.
  int sflowport = 0;
  // Whether tollflow scales the records of NetFlow v5, v9 and IPFIX
  // exporters that announce sampling by their rate (keyword "renormalize";
  // sFlow samples are scaled always); off: billed as sent.
  bool renormalize = false;
  // The sampling rate of the exporters of a network that never announce
  // theirs (keyword "sampling ADDRESS[/PREFIX] N"), in the form of the
  // exporter list; the first entry that holds an exporter gives its rate.
  std::vector<sampling_rate_entry> sampling;

  // The IPv6 networks of the network keywords (a value in CIDR form), and
  // the prefix length of the local-traffic rule for IPv6 ("ignoremask6";
  // -1 when absent: no IPv6 traffic is local). IPv6 traffic is accounted
  // only while segment6 names a network.
  std::vector<ipv6_network> ignorenet6;
  std::vector<ipv6_network> dontignore6;
  std::vector<ipv6_network> segment6;
  std::vector<ipv6_network> excludenamelookup6;
  ipv6_network dynamicnet6;
  int ignoremask6 = -1;
  ipv6_address ignoremask6_bits;  // the mask of ignoremask6 when it is set

  // The file the record was read from, for messages that send the operator
  // there; empty for a record read from a stream.
  std::string source;

  // The device-to-line list of the "line" keyword in force with this
  // record, head first (take_config_reading): tolleth's from its file alone,
  // tollflow's with the lists of the records before it behind.
  std::vector<dev2line_entry> device_lines;

  // Which keywords were given, for the end checks.
  bool have_filename = false;
  bool have_dumpname = false;
  bool have_debugname = false;
  bool have_headers = false;
};

// The two agents read the same file with a few differences (the debug level
// reset, the "headers" requirement, the priority of two messages). The
// report command reads it too: every keyword of either agent, none of the
// agents' own files required, since it only reads the database.
enum class reader_flavor { tolleth, tollflow, tollreport };

using config_ptr = std::unique_ptr<config>;

// One line a reading has for the system log: an echo of a stored value, a
// warning, the rejection.
struct config_message {
  int priority;
  std::string text;  // formatted, line end included where the line has one
};

// What one reading of the file gives back. The reading itself changes
// nothing and logs nothing: the agent logs the messages (log_config_messages)
// and, when it takes the record, puts the debug level and the line list in
// force with it (take_config_reading). So a reread that fails, in the reader
// or in the agent's own checks after it, leaves the running agent as it was.
struct config_reading {
  reader_flavor flavor = reader_flavor::tolleth;
  config_ptr record;  // null: the file could not be opened or was rejected
  // Why not (the system's error, or "unknown keyword segmnet in line 13"),
  // for the caller's "error reading config file" line.
  std::string reason;
  std::vector<config_message> messages;  // in the order the file gave them
  std::optional<int> debug_level;        // the last "debug" line's value
  std::vector<dev2line_entry> lines;     // the file's "line" entries, head first
};

// Reads the file. A value that is not what its keyword takes is read as
// always and warned at LOG_WARNING with its line and what it was read as. A
// line longer than 1023 characters is read as several lines, each counted; a
// network keyword needs both the number and the mask, hostlimit four parts,
// and maxrecords a plain decimal count, alternation "on" or "off" in any
// case, or the file is rejected.
config_reading read_config(const char* fname, reader_flavor flavor);
// The reader itself, over a stream.
config_reading read_config_stream(std::istream& in, reader_flavor flavor);

// Writes the reading's messages to the system log, in order, each at its
// priority.
void log_config_messages(const config_reading& reading);

// Puts an accepted reading's debug level in force and hands over its
// record with its line list (config::device_lines): tolleth's reading starts
// both afresh (level 0 without a "debug" line), tollflow's keeps the level
// and adds its lines in front of those of in_force, the record it replaces
// (null: none).
config_ptr take_config_reading(config_reading&& reading, const config* in_force);

// Whether the configuration accounts IPv6 traffic at all: without an IPv6
// served network, an IPv6 frame is ignored like any frame that is not IPv4.
inline bool accounts_ipv6(const config& c) { return !c.segment6.empty(); }

// A record of the defaults alone, as a reading starts from: the one place
// that says what an unset value is, and what an agent's core reads while no
// record is loaded.
const config& default_config();

inline int onnet(uint32_t addr, const ipnetwork& net) {
  return (addr & net.netmask) == net.netnumber ? 1 : 0;
}

inline int onnetlist(uint32_t addr, const std::vector<ipnetwork>& netlist) {
  for (const ipnetwork& net : netlist)
    if (onnet(addr, net)) return 1;
  return 0;
}
