/*
 * Converts IPv6 addresses and networks between bytes and text. Writing goes from bytes to eight
 * groups, finds the zero run to shorten, then emits the digits; reading leaves the address to
 * inet_pton and checks the prefix itself. Both parsers write their output only on success.
 */
#include "common/base/ipv6.h"

#include <arpa/inet.h>

#include "common/base/number_text.h"

ipv6_address ipv6_prefix_mask(int prefix) {
  ipv6_address mask;
  for (int i = 0; i < 16; ++i) {
    const int bits = prefix - 8 * i;
    // For prefix 20, bytes 0 and 1 are 0xFF, byte 2 has 4 bits left and becomes 0xF0, and the rest
    // are 0.
    mask.bytes[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - bits));
  }
  return mask;
}

char* put_ipv6_address(char* at, const ipv6_address& addr) {
  uint16_t group[8];
  for (int i = 0; i < 8; ++i) group[i] = static_cast<uint16_t>(addr.bytes[2 * i] << 8 | addr.bytes[2 * i + 1]);

  const bool mapped = group[0] == 0 && group[1] == 0 && group[2] == 0 && group[3] == 0 && group[4] == 0 &&
                      group[5] == 0xFFFF;
  const int groups = mapped ? 6 : 8;

  // The first longest run of zero groups, if it has two or more.
  int best = -1, best_len = 1;
  for (int i = 0; i < groups;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && group[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }

  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < groups; ++i) {
    if (i == best) {
      *at++ = ':';
      *at++ = ':';
      // Stops on the run's last group; the loop's own step then moves past it.
      i += best_len - 1;
      continue;
    }
    // The "::" already separates the group after the run: 2001:db8:0:0:1:0:0:1 has its run at 2
    // with length 2, so group 4 gets no colon and the text is 2001:db8::1:0:0:1.
    if (i != 0 && i != best + best_len) *at++ = ':';
    const unsigned g = group[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written, so a zero group outside
      // the run reads "0".
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      *at++ = hex[digit];
    }
  }
  if (mapped) {
    if (best + best_len != groups) *at++ = ':';
    uint32_t v4;
    std::memcpy(&v4, addr.bytes + 12, sizeof v4);
    at = put_address(at, v4);
  }
  return at;
}

void ipv6_text(const ipv6_address& addr, char* out) { *put_ipv6_address(out, addr) = '\0'; }

bool parse_ipv6_address(std::string_view text, ipv6_address& out) {
  char buf[IPV6_TEXT_SIZE];
  // inet_pton needs a terminated string, so the text must leave room for the NUL.
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  ipv6_address a;
  if (inet_pton(AF_INET6, buf, a.bytes) != 1) return false;
  out = a;
  return true;
}

ipv6_network_reading parse_ipv6_network(std::string_view text, ipv6_network& out) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ipv6_network_reading::bad_text;
  ipv6_address number;
  if (!parse_ipv6_address(text.substr(0, slash), number)) return ipv6_network_reading::bad_text;
  std::string_view digits = text.substr(slash + 1);
  // At most three digits keeps the sum below 1000, far from overflow.
  if (digits.empty() || digits.size() > 3) return ipv6_network_reading::bad_text;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ipv6_network_reading::bad_text;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > 128) return ipv6_network_reading::bad_text;
  const ipv6_address mask = ipv6_prefix_mask(prefix);
  for (int i = 0; i < 16; ++i)
    if ((number.bytes[i] & ~mask.bytes[i]) != 0) return ipv6_network_reading::host_bits;
  out.number = number;
  out.mask = mask;
  out.prefix = prefix;
  return ipv6_network_reading::ok;
}
