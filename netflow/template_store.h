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
// allocate nothing and make no system call.
//
// One exporter cannot starve the others: each exporter (source address,
// over all its domains) holds at most its share, MOST_PER_EXPORTER or
// CAPACITY / (exporters holding templates + 1), whichever is less, and a
// new template beyond it is refused for that exporter alone. The shares of
// all holders leave room for one more exporter's share; when the store is
// full all the same (the share shrank as exporters came), templates past
// their lifetime make room, and then the oldest template of the exporter
// that holds the most. So an exporter below its share always has its new
// template kept, however many addresses flood the store at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "netflow/exporter_address.h"
#include "netflow/slot_index.h"

// A field of a template: its information element and its length in bytes.
// A field of an enterprise (IPFIX) is kept as type 0, read past, never used.
struct template_field {
  uint16_t type = 0;
  uint16_t length = 0;  // VARIABLE_LENGTH: the record says (IPFIX)
};

constexpr uint16_t VARIABLE_LENGTH = 0xFFFF;

struct template_key {
  exporter_address exporter;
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
  uint64_t refused = 0;        // the store was full (kept as a bound; the shares leave room)
  uint64_t refused_share = 0;  // the exporter held its share
  uint64_t given_up = 0;       // the oldest of the largest holder, to make room
};

// An exporter refused a template for its share: which, and what it held.
struct template_refusal {
  exporter_address exporter;
  uint16_t id = 0;
  size_t held = 0;
  size_t share = 0;
};

class template_store {
 public:
  static constexpr size_t CAPACITY = 4096;
  static constexpr size_t MOST_PER_EXPORTER = 512;
  static constexpr time_t LIFETIME = 5400;  // three refreshes of a 30-minute timeout may go missing
  // An exporter's refusals are reported once in this many seconds.
  static constexpr time_t REFUSAL_REPORT_INTERVAL = 3600;

  enum class learned : uint8_t { added, refreshed, replaced, refused };

  template_store();

  // Keeps t (its key inside) as of now; refused when its exporter holds its
  // share (noted for take_refusals) or, which the shares prevent, when no
  // room can be made.
  learned learn(const flow_template& t, time_t now);
  // The template of key, or null when unknown or past its lifetime at now
  // (then it is forgotten and counted as expired).
  const flow_template* find(const template_key& key, time_t now);
  // IPFIX withdrawal of one template; false when it was not known.
  bool withdraw(const template_key& key);
  // IPFIX withdrawal of every template (options ones or the others) of the
  // exporter's domain; returns how many went.
  size_t withdraw_all(const exporter_address& exporter, uint8_t version, uint32_t domain, bool options);
  // Forgets every template past its lifetime at now; returns how many.
  size_t expire(time_t now);

  // The share of an exporter now: what it may hold at most.
  size_t share() const;
  // Templates the exporter holds.
  size_t held_by(const exporter_address& exporter) const;
  // Exporters that hold templates.
  size_t exporters() const { return holder_count_; }

  // Calls report(const template_refusal&) for each exporter refused a
  // template since the last call, with the first template refused: once
  // per exporter in REFUSAL_REPORT_INTERVAL seconds. For the log, outside
  // the datagram path.
  template <typename Report>
  void take_refusals(Report report) {
    if (pending_refusals_ == 0) return;
    for (holder& h : holders_) {
      if (!h.report_pending) continue;
      h.report_pending = false;
      report(h.refusal);
    }
    pending_refusals_ = 0;
  }

  size_t size() const { return size_; }
  const template_counts& counts() const { return counts_; }
  void reset();

 private:
  static constexpr size_t INDEX_SLOTS = 2 * CAPACITY;  // a power of two: half full at most
  static constexpr uint16_t NO_HOLDER = 0xFFFF;

  struct slot {
    flow_template t;
  };
  // Beside the large templates, what the lifetime and the room need of
  // each, so that a walk over all of them stays in a few pages.
  struct slot_state {
    time_t refreshed = 0;
    uint16_t holder = NO_HOLDER;
    bool used = false;
  };
  // An exporter that holds templates; it goes with its last one.
  struct holder {
    exporter_address exporter;
    uint16_t held = 0;
    bool reported = false;       // a refusal was reported, at reported_at
    bool report_pending = false;
    time_t reported_at = 0;
    template_refusal refusal;    // the first since the last report
  };

  static size_t home(const template_key& key);
  static size_t holder_home(const exporter_address& exporter);
  size_t index_of(const template_key& key) const;    // INDEX_SLOTS when absent
  size_t holder_of(const exporter_address& exporter) const;  // INDEX_SLOTS when absent
  void remove_at(size_t index_position);
  // Frees a slot for an exporter below its share: the oldest template of
  // the exporter that holds the most.
  void give_up_oldest();
  void note_refusal(uint16_t holder_number, const template_key& key, size_t held, size_t share, time_t now);

  slot slots_[CAPACITY];
  slot_state states_[CAPACITY];
  slot_index<INDEX_SLOTS> index_;  // template slot numbers by key
  uint16_t free_[CAPACITY];        // free slot numbers, a stack
  size_t free_count_ = 0;
  size_t size_ = 0;

  // Every holder holds a template, so CAPACITY of them is room enough.
  holder holders_[CAPACITY];
  slot_index<INDEX_SLOTS> holder_index_;  // holder numbers by exporter
  uint16_t free_holders_[CAPACITY];
  size_t free_holder_count_ = 0;
  size_t holder_count_ = 0;
  size_t pending_refusals_ = 0;

  template_counts counts_;
};
