// One received datagram on its way to the table: converted (netflow_v5.h),
// its exporter's sequence followed (sequence_loss.h), its flow records
// accounted (flow_account.h). Another version is dropped at the conversion.
#pragma once

#include <cstddef>
#include <cstdint>

// length bytes of data, from addr in network byte order.
void process_datagram(const unsigned char* data, size_t length, uint32_t addr);
