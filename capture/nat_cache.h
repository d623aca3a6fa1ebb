// The NAT mappings of masqueraded connections, held for the frame path: a
// fixed table allocated once, so that a lookup allocates nothing and makes
// no system call. Filled and kept current from the kernel's connection
// tracking (conntrack.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A connection as a frame on the outside shows it: the remote end and the
// port (ICMP: the echo id) on the external address. Addresses in network
// byte order, ports in host byte order.
struct nat_key {
  uint32_t remote = 0;
  uint16_t remote_port = 0;
  uint16_t external_port = 0;
  uint8_t proto = 0;
  bool operator==(const nat_key&) const = default;
};

// The inside host that the connection belongs to.
struct nat_inside {
  uint32_t addr = 0;
  uint16_t port = 0;
};

class nat_cache {
 public:
  // Mappings held at most; the table grows to twice as many slots, so that
  // a probe stays short when it is full.
  static constexpr size_t CAPACITY = 65536;
  // The table starts this small and doubles whenever it is half full: a
  // frame's lookup then touches a dense table that the capture's own
  // buffers do not push out of the cache. It grows only in insert, which
  // connection tracking's events call, never a frame.
  static constexpr size_t FIRST_SLOTS = 1024;

  nat_cache();

  // Stores or replaces the mapping of key. A new key finds no room when
  // CAPACITY mappings are held: it is not stored (counted in refused()), and
  // its frames stay with the external address until a mapping ends.
  bool insert(const nat_key& key, nat_inside inside);
  void erase(const nat_key& key);
  // The mapping of key, or null.
  const nat_inside* find(const nat_key& key) const;
  void clear();

  size_t size() const { return size_; }
  uint64_t refused() const { return refused_; }

 private:
  struct slot {
    nat_key key;
    nat_inside inside;
    bool used = false;
  };
  size_t home(const nat_key& key) const;
  void grow();

  std::vector<slot> slots_;
  size_t mask_;
  size_t size_ = 0;
  uint64_t refused_ = 0;
};
