// The walk over the sets of one NetFlow v9 or IPFIX message, which share
// their set header (id, length in bytes with the header) and their data
// sets; only the template sets differ, and each version reads its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/base/big_endian.h"
#include "netflow/template_formats.h"
#include "netflow/template_store.h"

// The lowest id of a data set, and of a template.
constexpr uint16_t FIRST_DATA_ID = 256;

// What a version's reader of template sets made of a set.
enum class template_set_read {
  not_templates,  // the id is not one of its template sets
  whole,
  broke,  // a record ran past the set
};

// Reads the sets of data from at to length: read_templates(id, body, body
// length) reads a set of templates; a data set goes to read_data_set under
// its template, or is counted as a set without one; other ids are passed
// over. A set whose length contradicts the message, or one that broke, is
// counted malformed and ends the walk, the records of the rest uncounted.
template <class template_set_reader>
void read_sets(const unsigned char* data, size_t length, size_t at, const template_key& domain_key, time_t now,
               template_store& store, template_stats& stats, flow_sink& sink, export_header& h,
               template_set_reader&& read_templates) {
  while (length - at >= 4) {
    const uint16_t id = read_be16(data + at);
    const size_t size = read_be16(data + at + 2);
    if (size < 4 || size > length - at) {
      ++stats.malformed;
      h.all_sets_known = false;
      return;
    }
    const unsigned char* body = data + at + 4;
    const size_t body_length = size - 4;
    template_set_read result = read_templates(id, body, body_length);
    if (result == template_set_read::not_templates) {
      result = template_set_read::whole;
      if (id >= FIRST_DATA_ID) {
        template_key key = domain_key;
        key.id = id;
        if (const flow_template* t = store.find(key, now)) {
          bool broke = false;
          h.data_records += read_data_set(*t, body, body_length, stats, sink, broke);
          if (broke) result = template_set_read::broke;
        } else {
          ++stats.sets_without_template;
          h.all_sets_known = false;
        }
      }
    }
    if (result == template_set_read::broke) {
      ++stats.malformed;
      h.all_sets_known = false;
      return;
    }
    at += size;
  }
}
