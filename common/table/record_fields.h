// The fields of a traffic record as the configuration's "disable" keyword
// numbers them: bit (1 << n) of the disabled set drops field n from the text
// line and its column from the database row, and the bits of the source,
// destination and protocol also leave them out of the match of a packet to
// a record. Fields 0 and 1 (the two times) are never dropped.
#pragma once

enum record_field : int {
  FIELD_PROTO = 2,
  FIELD_SRC = 3,
  FIELD_SRCPORT = 4,
  FIELD_DST = 5,
  FIELD_DSTPORT = 6,
  FIELD_COUNT = 7,
  FIELD_BYTES = 8,
  FIELD_BYTESOUT = 9,
  FIELD_DEVNAME = 10,
  FIELD_USER = 11,
  FIELD_LABEL = 12,
};

constexpr int field_bit(record_field field) { return 1 << field; }

// Whether the disabled set keeps the field.
constexpr bool field_shown(int disabled, record_field field) { return (disabled & field_bit(field)) == 0; }
