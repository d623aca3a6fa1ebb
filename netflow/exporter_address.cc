/*
 * Writes an exporter's address as NUL-terminated text, dotted decimal when IPv4-mapped.
 */
#include "netflow/exporter_address.h"

#include "common/base/number_text.h"

void exporter_text(const exporter_address& e, char* out) {
  char* end = e.is_ipv4() ? put_address(out, e.ipv4()) : put_ipv6_address(out, e.bytes);
  *end = '\0';
}
