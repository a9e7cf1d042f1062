// The byte format every journal record shares: a 24-byte header ("HD01",
// payload length, sequence, checksum) followed by the payload. A record that
// fails any check reads as absent, so a torn or foreign write is never taken
// for data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbrine::diagnostics {

inline constexpr size_t kRecordHeaderSize = 24;
inline constexpr char kRecordMagic[4] = {'H', 'D', '0', '1'};

// FNV-1a with 64-bit state from the standard offset basis.
uint64_t fnv1a64(std::string_view bytes);

// Little-endian helpers for the record layout.
void put_u32_le(char* out, uint32_t v);
void put_u64_le(char* out, uint64_t v);
uint32_t get_u32_le(const char* in);
uint64_t get_u64_le(const char* in);

// The checksum of a record: FNV-1a-64 of the payload XOR FNV-1a-64 of the
// first sixteen header bytes as stored.
uint64_t record_checksum(std::string_view header16, std::string_view payload);

// The 24-byte RecordHeader of `payload` with `sequence`. The payload length
// must fit 32 bits (callers limit it far below).
std::string encode_slot_header(std::string_view payload, uint64_t sequence);

struct SlotRecord {
  uint64_t sequence = 0;
  std::string_view payload;  // points into the bytes given to parse_slot_header
};

// Checks one record at the start of `bytes` with a payload limit; bytes after
// the payload are not looked at.
std::optional<SlotRecord> parse_slot_header(std::string_view bytes, size_t payload_limit);

// The whole record: header then payload.
std::string encode_record(std::string_view payload, uint64_t sequence);

}  // namespace harbrine::diagnostics
