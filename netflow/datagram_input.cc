#include "netflow/datagram_input.h"

#include "netflow/flow_account.h"
#include "netflow/netflow_v5.h"
#include "netflow/sequence_loss.h"

namespace {
IPStat5Msg msg;  // reused for every datagram
}  // namespace

void process_datagram(const unsigned char* data, size_t length, uint32_t addr) {
  if (!convert_packet(data, length, msg)) return;
  flow_sequences.note(addr, msg.header);
  handle_frame(msg);
}
