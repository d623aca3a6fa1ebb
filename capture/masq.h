// Masquerade remapping: a connection that this host masquerades carries its
// external address ("serverextip", the record's masqif) on the wire; the kernel's
// masquerade table names the inside host, which takes its place in the key.
// The table is a text file read for every lookup.
//
// Lines relied on (n = length of the protocol name, "TCP", "UDP" or "ICMP";
// hexadecimal in upper case, addresses as host-order numbers):
//   [0,n) name  [n+1,n+9) inside address  ":"  [n+10,n+14) inside port
//   [n+15,n+23) remote address  ":"  [n+24,n+28) remote port
//   [n+29,n+33) masquerade port; further columns are not read.
#pragma once

#include <cstdint>

#include "common/table/traffic_key.h"

// Path of the table; tests point it at their own files.
extern const char* masq_table_path;

// The masquerade stage of tolleth's road: a key sent from the external
// address is remapped first, then one sent to it (as it reads after that
// first lookup). Only the addresses and ports change; a key that names
// neither end as masqif is left alone without a lookup.
inline void remap_masquerade(traffic_key& key, uint32_t masqif);

// For a frame sent from the external address: looks up (dst, dstport,
// srcport) and puts the inside host into src and srcport.
void remap_masq(traffic_key& key);
// For a frame sent to the external address: looks up (src, srcport,
// dstport) and puts the inside host into dst and dstport.
void remap_masq_2(traffic_key& key);

inline void remap_masquerade(traffic_key& key, uint32_t masqif) {
  if (key.src == masqif) remap_masq(key);
  if (key.dst == masqif) remap_masq_2(key);
}

// The 18-character search key "%08lX:%04X %04X" of a remote address
// (network byte order), a remote port and a masquerade port, into out
// (at least 19 bytes).
void format_masq_key(char* out, uint32_t remote_addr, uint16_t remote_port,
                     uint16_t masq_port);
