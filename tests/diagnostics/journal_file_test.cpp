// The journal's file format is read by whatever opens the folder next, this
// program or another: these tests read it back with a reader written from the
// record layout alone, and check that a damaged record is absent, never
// half-believed, and that every write failure is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "diagnostics/records.h"
#include "diagnostics/storage.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::ScopedUmask;
using testing::TempDir;

// ---- the independent reader: offsets and checksum straight from the layout ----

uint64_t ref_fnv(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t le(const std::string& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct RefRecord {
  uint64_t sequence;
  std::string payload;
};

std::optional<RefRecord> ref_read(const std::string& bytes, size_t at, size_t limit) {
  if (bytes.size() < at + 24) return std::nullopt;
  if (bytes.compare(at, 4, "HD01") != 0) return std::nullopt;
  const uint64_t len = le(bytes, at + 4, 4);
  if (len > limit || bytes.size() < at + 24 + len) return std::nullopt;
  const std::string payload = bytes.substr(at + 24, len);
  if ((ref_fnv(payload) ^ ref_fnv(bytes.substr(at, 16))) != le(bytes, at + 16, 8)) {
    return std::nullopt;
  }
  return RefRecord{le(bytes, at + 8, 8), payload};
}

std::string file(const TempDir& dir, const char* name) { return testing::read_file(dir / name); }

class JournalFiles : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_faults(); }
  std::string folder() const { return dir_.path().string(); }
  TempDir dir_;
};

TEST_F(JournalFiles, SlotsAreReadableByTheLayoutAlone) {
  ScopedUmask umask(0);
  const std::string full(kSlotPayloadLimit, 'x');
  ASSERT_TRUE(write_slot(folder(), Pool::Normal, 0, "{\"a\":1}", 7));
  ASSERT_TRUE(write_slot(folder(), Pool::Normal, 95, full, 0xfedcba9876543210ULL));

  const std::string bytes = file(dir_, "normal");
  ASSERT_EQ(bytes.size(), 196'608u);  // brought to its capacity by the first write
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "normal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto first = ref_read(bytes, 0, 2024);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 7u);
  EXPECT_EQ(first->payload, "{\"a\":1}");
  auto last = ref_read(bytes, 95 * 2048, 2024);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sequence, 0xfedcba9876543210ULL);
  EXPECT_EQ(last->payload, full);
  for (size_t s = 1; s < 95; ++s) EXPECT_FALSE(ref_read(bytes, s * 2048, 2024)) << s;

  // And the layer's own parser agrees with the reference on both.
  auto parsed = parse_slot_header(std::string_view(bytes).substr(95 * 2048, 2048), 2024);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, full);
}

TEST_F(JournalFiles, OversizedWritesAreRefusedBeforeTouchingAnything) {
  ASSERT_TRUE(write_slot(folder(), Pool::Failure, 3, "old", 1));
  auto slot = write_slot(folder(), Pool::Failure, 3, std::string(2025, 'y'), 2);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().kind, IoError::Kind::InvalidInput);
  auto kept = ref_read(file(dir_, "failure"), 3 * 2048, 2024);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "old");

  auto blob = write_blob(folder(), Pool::Snapshot, std::string(262'121, 'z'), 1);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind, IoError::Kind::InvalidInput);
  EXPECT_FALSE(fs::exists(dir_ / "snapshot"));

  auto past = write_at(folder(), Pool::Metadata, 65'530, "1234567");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, IoError::Kind::InvalidInput);
}

TEST_F(JournalFiles, BlobOfFullSizeRoundTripsAndLeavesNoStaging) {
  std::string payload(kBlobPayloadLimit, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_blob(folder(), Pool::Incident, payload, 1234));
  EXPECT_FALSE(fs::exists(dir_ / "staging"));
  const std::string bytes = file(dir_, "incident");
  EXPECT_EQ(bytes.size(), 262'144u);
  auto ref = ref_read(bytes, 0, 262'120);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->sequence, 1234u);
  EXPECT_EQ(ref->payload, payload);
  auto back = read_blob(folder(), Pool::Incident);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->payload, payload);

  // An empty payload is a record too.
  ASSERT_TRUE(write_blob(folder(), Pool::Snapshot, "", 5));
  auto empty = read_blob(folder(), Pool::Snapshot);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->payload, "");
}

TEST(RecordChecks, FlippingAnyByteOfHeaderOrPayloadHidesTheRecord) {
  const std::string rec = encode_record("{\"k\":\"v\"}", 42);
  ASSERT_TRUE(parse_slot_header(rec, 2024));
  for (size_t i = 0; i < rec.size(); ++i) {
    std::string bad = rec;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(parse_slot_header(bad, 2024)) << "byte " << i;
  }
}

TEST(RecordChecks, LimitsAndShortInputs) {
  const std::string rec = encode_record("abcd", 1);
  EXPECT_TRUE(parse_slot_header(rec, 4));
  EXPECT_FALSE(parse_slot_header(rec, 3));                   // longer than the limit
  EXPECT_FALSE(parse_slot_header(rec.substr(0, 27), 2024));  // payload cut short
  EXPECT_FALSE(parse_slot_header(rec.substr(0, 23), 2024));  // not even a header
  EXPECT_FALSE(parse_slot_header(std::string(2048, '\0'), 2024));
  EXPECT_TRUE(parse_slot_header(rec + "trailing bytes are not looked at", 2024));
  // The empty payload contributes the bare offset basis.
  const std::string empty = encode_slot_header("", 0);
  EXPECT_EQ(le(empty, 16, 8), 0xcbf29ce484222325ULL ^ ref_fnv(empty.substr(0, 16)));
}

TEST_F(JournalFiles, FlippingOneStoredByteHidesExactlyThatSlot) {
  for (size_t s = 0; s < 4; ++s) {
    ASSERT_TRUE(write_slot(folder(), Pool::Normal, s, "payload-" + std::to_string(s), s + 1));
  }
  const fs::path p = dir_ / "normal";
  std::string bytes = testing::read_file(p);
  bytes[2 * 2048 + 30] ^= 0x20;
  testing::write_file(p, bytes);
  auto content = read_journal_file(folder(), Pool::Normal);
  ASSERT_TRUE(content);
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(
        parse_slot_header(std::string_view(*content).substr(s * 2048, 2048), 2024).has_value(),
        s != 2)
        << s;
  }
}

TEST_F(JournalFiles, OversizedAndForeignFilesAreNotRead) {
  testing::write_file(dir_ / "normal", std::string(196'609, '\0'));
  auto big = read_journal_file(folder(), Pool::Normal);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IoError::Kind::InvalidData);

  auto missing = read_journal_file(folder(), Pool::Failure);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A symbolic link at a journal name is neither followed for reading nor
  // for writing: the file it points at stays as it was.
  testing::write_file(dir_ / "elsewhere", "precious");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "metadata");
  EXPECT_FALSE(read_journal_file(folder(), Pool::Metadata));
  EXPECT_FALSE(write_slot(folder(), Pool::Metadata, 0, "{}", 1));
  EXPECT_EQ(testing::read_file(dir_ / "elsewhere"), "precious");

  fs::create_directory(dir_ / "incident");
  EXPECT_FALSE(read_journal_file(folder(), Pool::Incident));
  EXPECT_FALSE(remove_journal_file(folder(), Pool::Incident));
}

TEST_F(JournalFiles, AStrayFileMakesWritesReportStorageFull) {
  for (const Pool p : kAllPools) {
    ASSERT_TRUE(write_at(folder(), p, 0, "x")) << pool_name(p);
  }
  auto total = dir_total_bytes(folder());
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, kFolderBudget);  // the six capacities are exactly the budget
  ASSERT_TRUE(write_slot(folder(), Pool::Normal, 1, "fits", 1));

  testing::write_file(dir_ / "stray", "1");
  auto full = write_slot(folder(), Pool::Normal, 2, "no room", 2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, IoError::Kind::StorageFull);

  // A file that is not yet at capacity is refused before it grows.
  fs::remove(dir_ / "staging");
  testing::write_file(dir_ / "stray", std::string(65'537, 's'));
  auto grow = write_at(folder(), Pool::Staging, 0, "x");
  ASSERT_FALSE(grow);
  EXPECT_EQ(grow.error().kind, IoError::Kind::StorageFull);
  EXPECT_FALSE(fs::exists(dir_ / "staging") && fs::file_size(dir_ / "staging") > 0);
}

TEST_F(JournalFiles, WriteAndSyncFailuresAreReported) {
  ASSERT_TRUE(write_blob(folder(), Pool::Incident, "old incident", 1));

  // The sync after the first chunk fails: the blob is left with a zero
  // header, never the old header over a new payload.
  platform::inject_fault(platform::FsOp::Sync, EIO, 1);
  auto failed = write_blob(folder(), Pool::Incident, "new incident", 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoError::Kind::Os);
  EXPECT_EQ(failed.error().os_errno, EIO);
  auto after = read_blob(folder(), Pool::Incident);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(ref_read(file(dir_, "incident"), 0, 262'120));

  platform::inject_fault(platform::FsOp::Write, ENOSPC);
  auto w = write_slot(folder(), Pool::Normal, 0, "{}", 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_errno, ENOSPC);

  platform::inject_fault(platform::FsOp::Open, EACCES);
  EXPECT_FALSE(sync_file(folder(), Pool::Incident));
  EXPECT_FALSE(sync_file(folder(), Pool::Snapshot));  // missing: an error as well
}

TEST_F(JournalFiles, RemovalOfMissingFileSucceeds) {
  EXPECT_TRUE(remove_journal_file(folder(), Pool::Snapshot));
  ASSERT_TRUE(write_at(folder(), Pool::Snapshot, 0, "x"));
  EXPECT_TRUE(remove_journal_file(folder(), Pool::Snapshot));
  EXPECT_FALSE(fs::exists(dir_ / "snapshot"));
  EXPECT_EQ(journal_file_size(folder(), Pool::Snapshot), 0u);
}

}  // namespace
}  // namespace harbrine::diagnostics
