/*
 * Checks the mappings that tie a masqueraded connection to its inside host, from making them to
 * using them. nat_mapping_of turns a tracked connection into a nat_key and a nat_inside, nat_cache
 * stores the pair, and remap_nat uses it to rewrite the external end of a traffic_key. The cache
 * is tested alone against a std::map and at its capacity; the remapping tests go through the
 * shared nat_mappings(), which has to be filled after the conntrack source is chosen and emptied
 * again afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "capture/conntrack.h"
#include "capture/frame.h"
#include "capture/nat_cache.h"
#include "common/table/traffic_key.h"
#include "frame_builder.h"

namespace {

using frames::addr;

// Gives nat_key the ordering std::map needs. The field order is also relied on where the
// AgreesWithAMap test builds a nat_key back from the tuple by position, so the two must change
// together.
auto as_tuple(const nat_key& k) {
  return std::make_tuple(k.remote, k.remote_port, k.external_port, k.proto);
}

// Inserts and erases at random, many keys sharing probe runs, against a map:
// whatever moves back into a freed slot is still found, and nothing erased is.
TEST(NatCache, AgreesWithAMapThroughInsertsAndErases) {
  auto cache = std::make_unique<nat_cache>();
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint8_t>, nat_inside> model;
  // A fixed seed, so a failure comes back at the same step on the next run.
  std::mt19937 random(17);
  for (int step = 0; step < 100000; ++step) {
    // The ranges allow 64 * 8 * 16 * 2 = 16384 different keys, far fewer than the 100000 steps.
    // Keys therefore come back often, and inserts also replace held mappings while erases also hit
    // keys that are there.
    nat_key k{static_cast<uint32_t>(random() % 64), static_cast<uint16_t>(random() % 8),
              static_cast<uint16_t>(random() % 16), static_cast<uint8_t>(random() % 2 ? 6 : 17)};
    // About one step in three erases, often a key that is not held; that has to change nothing in
    // the cache, just as in the map.
    if (random() % 3 == 0) {
      cache->erase(k);
      model.erase(as_tuple(k));
    } else {
      const nat_inside in{static_cast<uint32_t>(random()), static_cast<uint16_t>(random())};
      // True is expected for a new key and for one already held, whose inside host is then
      // replaced, as the assignment to the model does.
      ASSERT_TRUE(cache->insert(k, in));
      model[as_tuple(k)] = in;
    }
    // Walking the whole model is slow, so it is done on every thousandth step, 100 times in all.
    if (step % 1000 == 0) {
      // Equal sizes matter as much as the lookups below: finding each model entry would not reveal
      // an erased key that is still held.
      ASSERT_EQ(cache->size(), model.size());
      for (const auto& [t, in] : model) {
        const nat_key probe{std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
        const nat_inside* got = cache->find(probe);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->addr, in.addr);
        EXPECT_EQ(got->port, in.port);
      }
    }
  }
}

// A full cache refuses new mappings and keeps the ones it holds; an ended
// mapping makes room again, and a held one can still be replaced.
TEST(NatCache, FullCacheRefusesNewMappingsOnly) {
  auto cache = std::make_unique<nat_cache>();
  // The external port wraps round after 65535, but the remote address is i itself, so no two keys
  // are equal and each insert takes a new place.
  for (uint32_t i = 0; i < nat_cache::CAPACITY; ++i)
    ASSERT_TRUE(cache->insert({i, 80, static_cast<uint16_t>(i), 6}, {i, 1}));
  // This remote address lies beyond those used in the fill, so the key is new to the cache.
  const nat_key extra{0xFFFFFFFF, 80, 1, 6};
  EXPECT_FALSE(cache->insert(extra, {1, 1}));
  EXPECT_EQ(cache->refused(), 1u);
  EXPECT_EQ(cache->find(extra), nullptr);
  // Key 5 is already held, so replacing its inside host, 5 by 55, needs no free place even now.
  EXPECT_TRUE(cache->insert({5, 80, 5, 6}, {55, 2}));
  EXPECT_EQ(cache->find({5, 80, 5, 6})->addr, 55u);
  // One place is freed and the key refused before takes it, which brings the size back to
  // CAPACITY.
  cache->erase({7, 80, 7, 6});
  EXPECT_TRUE(cache->insert(extra, {1, 1}));
  EXPECT_NE(cache->find(extra), nullptr);
  EXPECT_EQ(cache->size(), nat_cache::CAPACITY);
}

// Which tracked connections are masquerading ones, and the mapping they give.
TEST(NatMapping, OnlyConnectionsRepliedToTheExternalAddressFromAnotherHost) {
  const uint32_t ext = addr("10.9.0.1");
  const struct {
    const char* what;
    uint8_t proto;
    const char* orig_src;
    uint16_t orig_port;
    const char* repl_src;
    uint16_t repl_src_port;
    const char* repl_dst;
    uint16_t repl_dst_port;
    bool mapped;
    nat_key key;
  } cases[] = {
      {"UDP masqueraded with its port kept", 17, "192.168.50.2", 40001, "10.9.0.2", 53, "10.9.0.1",
       40001, true, {addr("10.9.0.2"), 53, 40001, 17}},
      {"TCP with the port translated", 6, "192.168.50.3", 40001, "10.9.0.2", 80, "10.9.0.1", 1024,
       true, {addr("10.9.0.2"), 80, 1024, 6}},
      {"ICMP echo by its id, no remote port", 1, "192.168.50.2", 77, "10.9.0.2", 0, "10.9.0.1", 77,
       true, {addr("10.9.0.2"), 0, 77, 1}},
      {"the host's own connection", 6, "10.9.0.1", 5000, "10.9.0.2", 80, "10.9.0.1", 5000, false,
       {}},
      {"a connection not through the external address", 6, "192.168.50.2", 5000, "10.8.0.2", 80,
       "192.168.50.2", 5000, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nat_key key;
    nat_inside inside;
    ASSERT_EQ(nat_mapping_of(c.proto, addr(c.orig_src), c.orig_port, addr(c.repl_src),
                             c.repl_src_port, addr(c.repl_dst), c.repl_dst_port, ext, &key, &inside),
              c.mapped);
    // Without a mapping there is no key or inside end to compare, and the row's key column is
    // empty.
    if (!c.mapped) continue;
    EXPECT_TRUE(key == c.key);
    EXPECT_EQ(inside.addr, addr(c.orig_src));
    EXPECT_EQ(inside.port, c.orig_port);
  }
}

// The choice of source and nat_mappings() are shared by the whole process, so TearDown empties the
// mappings and puts the masquerade table back as the source for tests that run later.
class NatRemapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_nat_source(nat_source::conntrack);
    nat_mappings().clear();
    const uint32_t ext = addr("10.9.0.1");
    nat_key key;
    nat_inside inside;
    ASSERT_TRUE(nat_mapping_of(6, addr("192.168.50.2"), 40002, addr("10.9.0.2"), 8080, ext, 1024,
                               ext, &key, &inside));
    nat_mappings().insert(key, inside);
    // For ICMP the echo id 99 takes the place of the port on both sides, and the remote port is 0.
    ASSERT_TRUE(nat_mapping_of(1, addr("192.168.50.3"), 99, addr("10.9.0.2"), 0, ext, 99, ext,
                               &key, &inside));
    nat_mappings().insert(key, inside);
  }
  void TearDown() override {
    nat_mappings().clear();
    choose_nat_source(nat_source::masquerade_table);
  }
};

TEST_F(NatRemapTest, TheExternalEndBecomesTheInsideHost) {
  const char* ext = "10.9.0.1";
  const struct {
    const char* what;
    const char* masqif;
    uint16_t icmp_id;
    traffic_key before;
    traffic_key after;
  } cases[] = {
      {"TCP from the external address", ext, 0, {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 6, .srcport = 1024, .dstport = 8080, .size = 60},
       {.src = addr("192.168.50.2"), .dst = addr("10.9.0.2"), .proto = 6, .srcport = 40002, .dstport = 8080, .size = 60}},
      {"TCP reply towards it", ext, 0, {.src = addr("10.9.0.2"), .dst = addr(ext), .proto = 6, .srcport = 8080, .dstport = 1024, .size = 60},
       {.src = addr("10.9.0.2"), .dst = addr("192.168.50.2"), .proto = 6, .srcport = 8080, .dstport = 40002, .size = 60}},
      {"UDP with the same ports is another connection", ext, 0,
       {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 17, .srcport = 1024, .dstport = 8080, .size = 60},
       {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 17, .srcport = 1024, .dstport = 8080, .size = 60}},
      {"another masquerade port", ext, 0, {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 6, .srcport = 1025, .dstport = 8080, .size = 60},
       {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 6, .srcport = 1025, .dstport = 8080, .size = 60}},
      {"ICMP echo request: the host changes, type and code stay", ext, 99,
       {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 1, .srcport = 0x0800, .dstport = 0, .size = 84},
       {.src = addr("192.168.50.3"), .dst = addr("10.9.0.2"), .proto = 1, .srcport = 0x0800, .dstport = 0, .size = 84}},
      {"ICMP echo reply", ext, 99, {.src = addr("10.9.0.2"), .dst = addr(ext), .proto = 1, .srcport = 0, .dstport = 0, .size = 84},
       {.src = addr("10.9.0.2"), .dst = addr("192.168.50.3"), .proto = 1, .srcport = 0, .dstport = 0, .size = 84}},
      {"ICMP echo of another id", ext, 98, {.src = addr("10.9.0.2"), .dst = addr(ext), .proto = 1, .srcport = 0, .dstport = 0, .size = 84},
       {.src = addr("10.9.0.2"), .dst = addr(ext), .proto = 1, .srcport = 0, .dstport = 0, .size = 84}},
      {"no serverextip", "0.0.0.0", 0, {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 6, .srcport = 1024, .dstport = 8080, .size = 60},
       {.src = addr(ext), .dst = addr("10.9.0.2"), .proto = 6, .srcport = 1024, .dstport = 8080, .size = 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    traffic_key k = c.before;
    remap_nat(k, addr(c.masqif), c.icmp_id);
    EXPECT_EQ(k.src, c.after.src);
    EXPECT_EQ(k.dst, c.after.dst);
    EXPECT_EQ(k.proto, c.after.proto);
    EXPECT_EQ(k.srcport, c.after.srcport);
    EXPECT_EQ(k.dstport, c.after.dstport);
    EXPECT_EQ(k.size, c.after.size);
  }
}

}  // namespace
