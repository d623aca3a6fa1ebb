#include "capture/masq.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/unique_file.h"

const char* masq_table_path = "/proc/net/ip_masquerade";

namespace {

constexpr size_t KEY_LENGTH = 18;
// Lines are read into a buffer of this size; a longer line is read in
// pieces, each tested as a line of its own.
constexpr int LINE_BUFFER = 257;

const char* protocol_name(uint8_t proto) {
  switch (proto) {
    case 6: return "TCP";
    case 17: return "UDP";
    case 1: return "ICMP";
    default: return nullptr;
  }
}

// Finds the first line of the table for this connection; on a match stores
// the inside host (network byte order) and port and returns true, otherwise
// leaves them as they are. The key is taken by value before anything is
// stored, so the results may overwrite the fields the key came from.
bool lookup(uint8_t proto, uint32_t remote_addr, uint16_t remote_port, uint16_t masq_port,
            uint32_t* inside_addr, uint16_t* inside_port) {
  const char* name = protocol_name(proto);
  if (name == nullptr) return false;
  const size_t n = std::strlen(name);
  char key[KEY_LENGTH + 1];
  format_masq_key(key, remote_addr, remote_port, masq_port);

  unique_file table(std::fopen(masq_table_path, "r"));
  if (!table) return false;
  char line[LINE_BUFFER];
  while (std::fgets(line, sizeof line, table.get()) != nullptr) {
    if (std::strncmp(line, name, n) != 0) continue;
    // The buffer still holds the bytes of longer lines read before this one
    // past its end: only a line that reaches the end of the key column is
    // compared, and a match then covers every column read below.
    if (std::strlen(line) < n + 15 + KEY_LENGTH) continue;
    if (std::strncmp(line + n + 15, key, KEY_LENGTH) != 0) continue;
    *inside_addr = htonl(static_cast<uint32_t>(std::strtoul(line + n + 1, nullptr, 16)));
    *inside_port = static_cast<uint16_t>(std::strtoul(line + n + 10, nullptr, 16));
    return true;
  }
  return false;
}

}  // namespace

void format_masq_key(char* out, uint32_t remote_addr, uint16_t remote_port,
                     uint16_t masq_port) {
  std::snprintf(out, KEY_LENGTH + 1, "%08lX:%04X %04X",
                static_cast<unsigned long>(ntohl(remote_addr)), static_cast<unsigned>(remote_port),
                static_cast<unsigned>(masq_port));
}

void remap_masq(traffic_key& key) {
  lookup(key.proto, key.dst, key.dstport, key.srcport, &key.src, &key.srcport);
}

void remap_masq_2(traffic_key& key) {
  lookup(key.proto, key.src, key.srcport, key.dstport, &key.dst, &key.dstport);
}
