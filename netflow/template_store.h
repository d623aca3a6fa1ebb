// The templates of NetFlow v9 and IPFIX exporters: what a data set's
// template id means, kept per exporter address, format, source id or
// observation domain and template id, so two exporters (or two domains of
// one) with the same ids never mix. A template sent again with the same
// definition is a refresh; with another definition it replaces the old one.
// IPFIX withdraws templates one by one or all of a domain at once.
//
// The store is bounded in number (CAPACITY templates over all exporters, of
// at most MAX_FIELDS fields each) and in time (a template not sent again for
// LIFETIME seconds is forgotten), and fixed in size: learning and looking up
// allocate nothing and make no system call. When it is full, templates past
// their lifetime make room; otherwise the new one is refused and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// A field of a template: its information element and its length in bytes.
// A field of an enterprise (IPFIX) is kept as type 0, read past, never used.
struct template_field {
  uint16_t type = 0;
  uint16_t length = 0;  // VARIABLE_LENGTH: the record says (IPFIX)
};

constexpr uint16_t VARIABLE_LENGTH = 0xFFFF;

struct template_key {
  uint32_t exporter = 0;  // network byte order
  uint32_t domain = 0;    // v9 source id, IPFIX observation domain
  uint16_t id = 0;
  uint8_t version = 0;    // 9 or 10

  bool operator==(const template_key&) const = default;
};

// A field the readers use, where a record of fixed layout has it.
struct field_read {
  uint16_t offset = 0;
  uint8_t length = 0;
  uint8_t use = 0;  // what it holds (template_data.cc)
};

struct flow_template {
  static constexpr unsigned MAX_FIELDS = 128;
  static constexpr unsigned MAX_READS = 24;

  template_key key;
  bool options = false;       // an options template: its data is skipped
  uint16_t scope_count = 0;   // options: the first scope_count fields are the scope
  uint16_t field_count = 0;
  uint32_t min_length = 0;    // a record's bytes with every variable field empty
  bool variable = false;      // a field of variable length: records differ in size
  template_field fields[MAX_FIELDS];
  // For a template of fixed layout, the fields that are used, planned once
  // (prepare_template, template_formats.h): a record is read without a walk
  // over every field. planned false: the records are walked field by field.
  bool planned = false;
  uint8_t read_count = 0;
  field_read reads[MAX_READS];

  // Sums min_length and variable from the fields.
  void measure();
  // Same fields, scope and kind: sending it again is a refresh (the plan
  // follows from them).
  bool same_definition(const flow_template& other) const;
};

struct template_counts {
  uint64_t added = 0;
  uint64_t refreshed = 0;
  uint64_t replaced = 0;   // the same key with another definition
  uint64_t withdrawn = 0;
  uint64_t expired = 0;
  uint64_t refused = 0;    // the store was full
};

class template_store {
 public:
  static constexpr size_t CAPACITY = 4096;
  static constexpr time_t LIFETIME = 5400;  // three refreshes of a 30-minute timeout may go missing

  enum class learned : uint8_t { added, refreshed, replaced, refused };

  template_store();

  // Keeps t (its key inside) as of now.
  learned learn(const flow_template& t, time_t now);
  // The template of key, or null when unknown or past its lifetime at now
  // (then it is forgotten and counted as expired).
  const flow_template* find(const template_key& key, time_t now);
  // IPFIX withdrawal of one template; false when it was not known.
  bool withdraw(const template_key& key);
  // IPFIX withdrawal of every template (options ones or the others) of the
  // exporter's domain; returns how many went.
  size_t withdraw_all(uint32_t exporter, uint8_t version, uint32_t domain, bool options);
  // Forgets every template past its lifetime at now; returns how many.
  size_t expire(time_t now);

  size_t size() const { return size_; }
  const template_counts& counts() const { return counts_; }
  void reset();

 private:
  static constexpr size_t INDEX_SLOTS = 2 * CAPACITY;  // a power of two: half full at most
  static constexpr uint16_t EMPTY = 0xFFFF;

  struct slot {
    flow_template t;
    time_t refreshed = 0;
    bool used = false;
  };

  static size_t home(const template_key& key);
  size_t index_of(const template_key& key) const;  // INDEX_SLOTS when absent
  void remove_at(size_t index_position);

  slot slots_[CAPACITY];
  uint16_t index_[INDEX_SLOTS];  // slot numbers, linear probing
  uint16_t free_[CAPACITY];      // free slot numbers, a stack
  size_t free_count_ = 0;
  size_t size_ = 0;
  template_counts counts_;
};
