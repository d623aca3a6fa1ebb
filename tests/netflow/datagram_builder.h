// Builds NetFlow v5 datagrams byte by byte in wire order, for the tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

namespace nf_test {

// Text that is no address gives INADDR_NONE without an error, the same value as 255.255.255.255.
inline uint32_t ip(const char* dotted) { return inet_addr(dotted); }  // network byte order

// Tests fill this by position, so reordering the members would silently move their values into
// other fields.
struct flow {
  const char* src = "0.0.0.0";
  const char* dst = "0.0.0.0";
  uint16_t input = 0;
  uint32_t octets = 0;
  uint16_t srcport = 0;
  uint16_t dstport = 0;
  uint8_t prot = 6;
  uint32_t packets = 1;
};

class datagram {
 public:
  // Lays down the 24-byte header. The setters below patch it at fixed offsets: count at 2, uptime
  // at 4, sequence at 16, engine at 20 and 21.
  explicit datagram(uint16_t version = 5, uint16_t count = 0) {
    put16(version);
    put16(count);
    put32(0x01020304);  // SysUptime
    put32(0x05060708);  // unix_secs
    put32(0x090a0b0c);  // unix_nsecs
    put32(0);           // flow_sequence
    bytes.push_back(0);  // engine_type
    bytes.push_back(0);  // engine_id
    put16(0);
  }
  // Also overwrites the uptime, with 1000 when none is given.
  datagram& sequence(uint32_t seq, uint32_t uptime = 1000) {
    set32(16, seq);
    set32(4, uptime);
    return *this;
  }
  datagram& engine(uint8_t type, uint8_t id) {
    bytes[20] = type;
    bytes[21] = id;
    return *this;
  }
  // Appends one record of 48 bytes and leaves the header's count alone; flows() or count() has to
  // set that.
  datagram& add(const flow& f) {
    put_raw32(ip(f.src));
    put_raw32(ip(f.dst));
    put_raw32(ip("192.0.2.1"));  // nexthop
    put16(f.input);
    put16(7);  // output
    put32(f.packets);
    put32(f.octets);
    put32(100);  // First
    put32(200);  // Last
    put16(f.srcport);
    put16(f.dstport);
    bytes.push_back(0);     // pad
    bytes.push_back(0x1b);  // tcp_flags
    bytes.push_back(f.prot);
    bytes.push_back(0);  // tos
    put16(64512);        // src_as
    put16(64513);        // dst_as
    bytes.push_back(24);
    bytes.push_back(16);
    put16(0);
    return *this;
  }
  // Adds flows and sets the header's count to their number.
  datagram& flows(const std::vector<flow>& list) {
    for (const flow& f : list) add(f);
    // Derived from the size, so records added earlier count too: 168 bytes less the 24 of the
    // header are 3 records.
    set16(2, static_cast<uint16_t>((bytes.size() - 24) / 48));
    return *this;
  }
  // Lets the header disagree with the records present. Call it after flows(), which would
  // overwrite the value.
  datagram& count(uint16_t n) {
    set16(2, n);
    return *this;
  }

  std::vector<unsigned char> bytes;

 private:
  void put16(uint16_t v) {
    bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v));
  }
  void put32(uint32_t v) {
    put16(static_cast<uint16_t>(v >> 16));
    put16(static_cast<uint16_t>(v));
  }
  // The addresses are already in network byte order, so their bytes are copied as they lie in
  // memory; put32 would reverse them on a little-endian machine.
  void put_raw32(uint32_t v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    bytes.insert(bytes.end(), p, p + 4);
  }
  void set16(size_t at, uint16_t v) {
    bytes[at] = static_cast<unsigned char>(v >> 8);
    bytes[at + 1] = static_cast<unsigned char>(v);
  }
  void set32(size_t at, uint32_t v) {
    set16(at, static_cast<uint16_t>(v >> 16));
    set16(at + 2, static_cast<uint16_t>(v));
  }
};

}  // namespace nf_test
