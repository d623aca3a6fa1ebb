// The text of a spool, the file of traffic records that still have to be
// stored (spool.h keeps the files). Pure: records in, text out, and back.
//
// One item a line, each line ended by LF, columns separated by TAB:
//
//   tollmark-spool 2
//   <origin> <seq> <src> <dst> <proto> <srcport> <dstport> <bytes> <bytesout>
//     <count> <from> <when> <has_user> <devname> <user>          (one line)
//   ...
//   end <number of records>
//
// Every field of the record is kept, whatever "disable" says. Addresses are
// dotted quads, times are seconds since the epoch, has_user is 0 or 1;
// devname and user escape backslash, TAB, LF and CR as \\ \t \n \r. origin
// and seq are the record's lasting name (pending_record.h).
//
// bytes, bytesout and count go up to 2^64 - 1. Spools of version 1
// ("tollmark-spool 1", written while the sums were 32-bit) have the same
// lines with these three below 2^32; they are still read, and a writer
// replaces them with version 2. Without a user (has_user 0) the user column
// is written empty and not read.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/pending_record.h"

// The version every spool is written in.
constexpr const char* SPOOL_VERSION_LINE = "tollmark-spool 2";

// The text of a spool holding these records.
std::string format_spool(const std::vector<pending_record>& records);

// The same text in pieces of whole lines, so that a large spool never stands
// in memory as one text; stops with false when a piece is refused.
using spool_sink = std::function<bool(std::string_view piece)>;
bool emit_spool(const std::vector<pending_record>& records, const spool_sink& emit);

// Reads a whole spool text of version 1 or 2. False (with a message naming
// the line) when the text is not a complete spool of either; out is then
// unspecified.
bool parse_spool(std::istream& in, std::vector<spooled_record>& out, std::string& error);
