/*
 * Encodes and checks the framed records of the journal. Encoding fills magic, length and sequence
 * first and then seals them with a checksum that also covers the payload; parsing tests the same
 * fields in an order that keeps each read inside the buffer.
 */
#include "diagnostics/records.h"

#include <cstring>

namespace harbrine::diagnostics {

namespace {
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = kFnvOffset;
  for (const char c : bytes) {
    // The cast matters where char is signed: byte 0x80 would otherwise extend to
    // 0xffffffffffffff80 and change the hash.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

void put_u32_le(char* out, uint32_t v) {
  // Shifting makes the stored order independent of the host: 0x0102 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_u64_le(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get_u32_le(const char* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

uint64_t get_u64_le(const char* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

uint64_t record_checksum(std::string_view header16, std::string_view payload) {
  return fnv1a64(payload) ^ fnv1a64(header16.substr(0, 16));
}

std::string encode_slot_header(std::string_view payload, uint64_t sequence) {
  std::string h(kRecordHeaderSize, '\0');
  std::memcpy(h.data(), kRecordMagic, 4);
  put_u32_le(h.data() + 4, static_cast<uint32_t>(payload.size()));
  put_u64_le(h.data() + 8, sequence);
  // Comes last because it hashes the sixteen bytes filled above.
  put_u64_le(h.data() + 16, record_checksum(std::string_view(h).substr(0, 16), payload));
  return h;
}

std::optional<SlotRecord> parse_slot_header(std::string_view bytes, size_t payload_limit) {
  if (bytes.size() < kRecordHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kRecordMagic, 4) != 0) return std::nullopt;
  const uint64_t length = get_u32_le(bytes.data() + 4);
  if (length > payload_limit) return std::nullopt;
  // The size test above keeps this subtraction from wrapping. It must pass before the payload is
  // cut, as substr would silently shorten a truncated one.
  if (bytes.size() - kRecordHeaderSize < length) return std::nullopt;
  const std::string_view payload = bytes.substr(kRecordHeaderSize, length);
  if (record_checksum(bytes.substr(0, 16), payload) != get_u64_le(bytes.data() + 16)) {
    return std::nullopt;
  }
  return SlotRecord{get_u64_le(bytes.data() + 8), payload};
}

std::string encode_record(std::string_view payload, uint64_t sequence) {
  std::string out = encode_slot_header(payload, sequence);
  out.append(payload);
  return out;
}

}  // namespace harbrine::diagnostics
