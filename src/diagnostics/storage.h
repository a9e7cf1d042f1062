// The journal's files: a fixed table of six files with fixed capacities that
// together make the folder's one-megabyte budget, and the few operations that
// read and write records in them. Only the writer thread calls these (the
// panic marker writes its own bytes); they keep no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine::diagnostics {

// The six journal files, in table order; a file is addressed by its Pool.
enum class Pool { Normal, Failure, Incident, Snapshot, Metadata, Staging };
inline constexpr std::array<Pool, 6> kAllPools = {Pool::Normal,   Pool::Failure,  Pool::Incident,
                                                  Pool::Snapshot, Pool::Metadata, Pool::Staging};

inline constexpr uint64_t kFolderBudget = 1'048'576;
inline constexpr size_t kSlotSize = 2'048;
inline constexpr size_t kSlotPayloadLimit = kSlotSize - 24;  // 2,024
inline constexpr size_t kRingSlots = 96;
inline constexpr size_t kBlobCapacity = 262'144;
inline constexpr size_t kBlobPayloadLimit = kBlobCapacity - 24;  // 262,120
inline constexpr size_t kBlobChunk = 65'536;
inline constexpr size_t kPanicMarkerOffset = 61'440;
inline constexpr size_t kPanicMarkerSize = 128;
inline constexpr char kOwnerName[] = "owner";

std::string_view pool_name(Pool pool);
size_t pool_capacity(Pool pool);
// The Pool of a journal file name, or none for any other name.
std::optional<Pool> pool_from_name(std::string_view name);

// The error kinds of the storage operations. `os_errno` is set for Os.
struct IoError {
  enum class Kind { InvalidInput, InvalidData, StorageFull, OutOfMemory, Os };
  Kind kind = Kind::Os;
  int os_errno = 0;
  std::string message;
};
template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

// The whole content of a journal file; a missing file reads as empty, a file
// larger than its capacity (or not a regular file) is invalid data.
IoResult<std::string> read_journal_file(const std::string& folder, Pool pool);

// Positioned write of raw bytes: brings the file to its capacity first (mode
// 0600), and checks the folder budget before and after.
IoStatus write_at(const std::string& folder, Pool pool, uint64_t offset, std::string_view bytes);

// One record into slot `slot` (offset slot x 2,048): zero header, payload,
// then the header, so a crash in between leaves no valid record. No sync.
IoStatus write_slot(const std::string& folder, Pool pool, size_t slot, std::string_view payload,
                    uint64_t sequence);

// One record at offset 0 of a blob file, each chunk verified through
// "staging" and the payload verified before the header is written.
IoStatus write_blob(const std::string& folder, Pool pool, std::string_view payload,
                    uint64_t sequence);

struct BlobRecord {
  uint64_t sequence = 0;
  std::string payload;
};
// The record at offset 0 of a blob file, or none when there is no valid one.
IoResult<std::optional<BlobRecord>> read_blob(const std::string& folder, Pool pool);

// Makes a file durable; a missing file is an error.
IoStatus sync_file(const std::string& folder, Pool pool);

// Deletes a file; a missing one counts as removed. After a real removal the
// folder must be within its budget.
IoStatus remove_journal_file(const std::string& folder, Pool pool);

// The sum of the sizes of every entry of the folder (symbolic links not
// followed), saturating.
IoResult<uint64_t> dir_total_bytes(const std::string& folder);

// The current size of a journal file, 0 when missing or unreadable.
uint64_t journal_file_size(const std::string& folder, Pool pool);

// Wall-clock milliseconds for the journal: 0 before the epoch.
uint64_t journal_ms(int64_t wall_ms);

// One-line description of an error, for tests and the odd message.
std::string describe(const IoError& error);

}  // namespace harbrine::diagnostics
