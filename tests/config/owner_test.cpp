// The owner is the only thing between a user's saved projects and the disk:
// these tests use real files, real modes and a second real process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_owner.h"
#include "diagnostics/support/test_diagnostics.h"
#include "platform/fs.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::names_in;
using testing::TempDir;

// Compared with the child process's printed output, plus a newline, and with the in-process error
// message, so both ways of being refused must give exactly this text.
const char kTaken[] =
    "Configuration owner unavailable: another Harbrine instance owns this identity.";

// A failed open is a non-fatal failure that returns null, so a test that goes on to dereference
// the result should stop first with ASSERT_TRUE(owner).
std::unique_ptr<ConfigOwner> open_ok(const fs::path& doc, std::string_view id = "test.harbrine") {
  auto owner = open_config_owner_at(doc, id);
  EXPECT_TRUE(owner.ok()) << (owner.ok() ? "" : owner.error().message);
  return owner.ok() ? std::move(owner).value() : nullptr;
}

// The id is captured by value, so the change stays valid after this call returns. The empty
// optional accepts the edit; returning a string instead refuses the commit with that string as its
// message.
ConfigChange set_last_project(std::string id) {
  return [id](AppConfig& c, Native&) {
    c.last_project_id = id;
    return std::optional<std::string>();
  };
}

// Looks at the folder's direct entries only. They come back in directory order, which is
// unspecified, so callers rely on the count or on a single match.
std::vector<fs::path> with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test: "config.json." matches its quarantined copies but not "config.json" itself.
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The mask drops the file-type bits, so the result compares directly with 0600 or 0644. A failed
// stat is reported and yields 0, because the struct starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class OwnerTest : public ::testing::Test {
 protected:
  // Faults are set through free functions, not through the fixture. A test that stops early at an
  // ASSERT would otherwise leave its fault armed for the next one.
  void TearDown() override { platform::clear_faults(); }
  TempDir dir;
  // Must stay declared after dir, which its initialiser reads. The "app" folder is not created
  // here, so an open also has to make the missing parent.
  fs::path doc = dir / "app" / "config.json";
};

TEST_F(OwnerTest, FirstStartCreatesOnlyTheLockAndTheFirstCommitTheDocument) {
  // Pins the umask so that the lock's expected mode of 0644 does not depend on the shell that runs
  // the tests.
  testing::ScopedUmask umask(022);
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  // Opening alone writes no document: the state starts at revision "0" with no fingerprint until a
  // commit puts a file on disk.
  EXPECT_EQ(names_in(doc.parent_path()), std::vector<std::string>{"config-owner.lock"});
  EXPECT_EQ(mode_of(doc.parent_path() / "config-owner.lock"), 0644u);
  OwnerState state = snapshot_owner_state(*owner);
  EXPECT_EQ(state.native.revision, "0");
  EXPECT_FALSE(state.fingerprint.has_value());
  EXPECT_FALSE(state.recovery_required);

  // The expected state pairs the store's epoch with its revision. Both match here, so the commit
  // goes through, moves "0" to "1" and keeps the epoch.
  auto done = commit_config(*owner, ExpectedState{state.native.store_epoch, "0"}, true,
                            set_last_project("p"));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->revision, "1");
  EXPECT_EQ(done->store_epoch, state.native.store_epoch);
  EXPECT_EQ(mode_of(doc), 0600u);
  const std::string text = testing::read_file(doc);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"revision\": \"1\""), std::string::npos);
  EXPECT_NE(text.find(state.native.store_epoch), std::string::npos);
  EXPECT_TRUE(with_prefix(doc.parent_path(), ".tmp").empty());
  // The fingerprint is that of the file written, hashed when asked for.
  EXPECT_EQ(snapshot_owner_state(*owner).fingerprint, *config_file_fingerprint(doc));

  // A restart reads back what was committed.
  owner.reset();
  // The first owner had to be destroyed before this open, as a live one would still hold the lock
  // and this one would be refused.
  auto again = open_ok(doc);
  ASSERT_TRUE(again);
  auto reread = snapshot_owner_state(*again);
  EXPECT_EQ(reread.native.revision, "1");
  EXPECT_EQ(reread.config.last_project_id, std::optional<std::string>("p"));
  EXPECT_TRUE(reread.fingerprint.has_value());
  EXPECT_EQ(reread.fingerprint, *config_file_fingerprint(doc));
}

TEST_F(OwnerTest, ASecondProcessCannotOwnTheSameIdentity) {
  auto first = open_ok(doc);
  ASSERT_TRUE(first);
  // Passing no expected state skips the epoch and revision comparison, so the commit applies to
  // whatever revision is current.
  ASSERT_TRUE(commit_config(*first, std::nullopt, false, set_last_project("mine")).ok());
  const std::string before = testing::read_file(doc);

  auto second =
      testing::run_child({testing::child_program("config_child"), "open", doc, "test.harbrine"},
                         std::chrono::seconds(20));
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, std::string(kTaken) + "\n");
  EXPECT_EQ(testing::read_file(doc), before);
  // The whole listing is compared, so a refused process that left a temporary or quarantined file
  // behind would show up here.
  EXPECT_EQ(names_in(doc.parent_path()),
            (std::vector<std::string>{"config-owner.lock", "config.json"}));

  // The other way round: a live process owns it, and this one is refused.
  first.reset();
  testing::Child holder({testing::child_program("config_child"), "open", doc, "test.harbrine"});
  // Waiting for the child's "ok" line proves it holds the lock before this process tries. Without
  // the wait the two opens would race and the refusal would not be certain.
  ASSERT_EQ(holder.read_line(std::chrono::seconds(20)), std::optional<std::string>("ok"));
  auto refused = open_config_owner_at(doc, "test.harbrine");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kTaken);
  EXPECT_EQ(refused.error().code, OwnerFailure::Taken);
}

TEST_F(OwnerTest, OpeningRemovesLeftoverTemporaryFilesAndNothingElse) {
  // A crash between creating a commit's temporary file and its rename leaves
  // the file behind; opening clears those, and only what is surely one.
  const fs::path folder = doc.parent_path();
  fs::create_directories(folder);
  auto make = [&](const std::string& name, mode_t mode) {
    testing::write_file(folder / name, "left by " + name);
    EXPECT_EQ(::chmod((folder / name).c_str(), mode), 0) << name;
  };
  // These have the shape that opening clears: ".tmp" followed by exactly six letters or digits, as
  // a regular file of this user with mode 0600.
  for (const char* name : {".tmpAb3dE9", ".tmp000000", ".tmpzzzzzz"}) make(name, 0600);
  make(".tmpReadOn", 0400);  // made 0600 under a strict umask
  // Each name misses the pattern in one way: five characters after ".tmp", then seven, a hyphen
  // among the six, no leading dot, upper-case letters. ".tmpShared" has a matching name, so only
  // its 0644 mode saves it, and the last is a quarantined document.
  std::vector<std::string> kept = {
      ".tmpAb3dE",
      ".tmpAb3dE9x",
      ".tmpAb-dE9",
      "tmpAb3dE9Z",
      ".TMPAb3dE9",
      ".tmpShared",  // mode bits it was never made with
      "config.json.0f8fad5b-d9cb-469f-a165-70867728950e.corrupt",
  };
  for (const auto& name : kept) make(name, name == ".tmpShared" ? 0644 : 0600);
  // Giving a file to another user needs root, so this case is skipped otherwise. The name and mode
  // both match, leaving the foreign owner as the only reason to keep the file.
  if (::geteuid() == 0) {
    make(".tmpNobody", 0600);
    ASSERT_EQ(::chown((folder / ".tmpNobody").c_str(), 65534, 65534), 0);
    kept.push_back(".tmpNobody");
  }
  // "Folder" has six letters, so the name matches and only the file type protects this directory
  // and what is inside it.
  fs::create_directory(folder / ".tmpFolder");
  testing::write_file(folder / ".tmpFolder" / "inside", "x");
  testing::write_file(dir / "target", "kept");
  // The link's target gets the mode of a genuine leftover, so a check that followed the link would
  // take it for one. The link has to be judged as a link.
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0600), 0);
  fs::create_symlink(dir / "target", folder / ".tmpLinked");
  kept.insert(kept.end(), {".tmpFolder", ".tmpLinked", "config-owner.lock"});
  // Sorted to line up with the listing from names_in, which is compared element by element below.
  std::sort(kept.begin(), kept.end());

  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  EXPECT_EQ(names_in(folder), kept);
  EXPECT_EQ(testing::read_file(folder / ".tmpFolder" / "inside"), "x");
  EXPECT_EQ(testing::read_file(dir / "target"), "kept");
  EXPECT_EQ(testing::read_file(folder / ".tmpAb3dE"), "left by .tmpAb3dE");

  // An instance refused the lock leaves the owner's folder alone.
  make(".tmpLate01", 0600);
  // The refused open must not have swept the folder, so clearing can only come after the lock is
  // won. Otherwise a second launch could delete the temporary file of a commit in progress.
  EXPECT_FALSE(open_config_owner_at(doc, "test.harbrine").ok());
  EXPECT_TRUE(fs::exists(folder / ".tmpLate01"));
  owner.reset();
  // With the lock free again, this open clears the late file. The temporary owner is gone by the
  // end of the statement, and the listing is back to the kept names.
  ASSERT_TRUE(open_ok(doc));
  EXPECT_EQ(names_in(folder), kept);
}

TEST_F(OwnerTest, ChildrenDoNotInheritTheLock) {
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  // A service started while the owner runs outlives it; it must not keep the
  // identity locked.
  testing::Child service({"sleep", "30"});
  // The sleeping child is still running at this point, so the reopen below succeeds only if the
  // child holds no copy of the lock.
  owner.reset();
  EXPECT_TRUE(open_ok(doc));
}

TEST_F(OwnerTest, ReleasingTheLockLetsTheNextInstanceStart) {
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  // Shows that the lock is really held first, and that it also refuses a second open within the
  // same process.
  EXPECT_FALSE(open_config_owner_at(doc, "test.harbrine").ok());
  // Gives up the lock while the owner object lives on, so the next process can start before this
  // one has finished shutting down.
  owner->release_lock();
  testing::Child next({testing::child_program("config_child"), "open", doc, "test.harbrine"});
  EXPECT_EQ(next.read_line(std::chrono::seconds(20)), std::optional<std::string>("ok"));
  EXPECT_EQ(config_snapshot(*owner).revision, "0");  // still readable
}

// The journal's record of each "config.operation": outcome, kind and the
// failure's category, in order.
std::vector<std::string> config_operations(const TestDiagnostics& journal, size_t count) {
  // Waits up to five seconds for the given number of events before reading them. A timeout is
  // non-fatal, and the comparison in the caller then shows which records were there.
  EXPECT_TRUE(journal.recorded->wait_for(count, std::chrono::seconds(5)));
  std::vector<std::string> out;
  for (const Event& e : journal.recorded->events()) {
    if (e.event != EventKind::ConfigOperation) continue;
    std::string line = std::string(outcome_name(e.outcome)) + " " + e.facts.at("kind").as_string();
    // The category is appended only when the event carries one, giving "failed recover io" for a
    // failure and plain "succeeded recover" for a success.
    if (auto c = e.facts.find("category"); c != e.facts.end()) line += " " + c->second.as_string();
    out.push_back(line);
  }
  return out;
}

TEST_F(OwnerTest, UnreadableDocumentsAreSetAsideAndDefaultsUsed) {
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep_bad = std::string(127, '[') + std::string(127, ']');  // 128 with the object
  const std::string native_v2 =
      R"({"_harbrine_native":{"schema_version":2,"store_epoch":"00000000-0000-4000-8000-000000000001",)"
      R"("revision":"3","creation_receipts":[],"created_projects":{}}})";
  // Each of these must be set aside whole, never partly loaded: empty or blank files, a byte order
  // mark, trailing content, wrong types and a root that is not an object are treated like
  // truncated text.
  const std::string cases[] = {
      "",
      "  \n",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{\"projects\":[{\"id\":\"p1\",\"name\":\"We",  // cut short
      "{\"display\":{\"editor\":null}}",              // a wrong type
      "{\"projects\":{}}",
      "{\"projects\":[],\"groups\":[]}",
      "{\"checks\":" + deep_bad + "}",
      "[]",
      "{\"_harbrine_native\":null}",
      native_v2,  // written by a newer version
  };
  for (const auto& bytes : cases) {
    // A fresh folder for each case keeps the count of set-aside files at exactly one.
    TempDir case_dir;
    const fs::path d = case_dir / "config.json";
    testing::write_file(d, bytes);
    TestDiagnostics journal = start_test_diagnostics();
    auto opened = open_config_owner_at(d, "test.harbrine", journal.handle);
    ASSERT_TRUE(opened.ok()) << bytes << ": " << opened.error().message;
    auto owner = std::move(opened).value();
    auto state = snapshot_owner_state(*owner);
    EXPECT_TRUE(state.recovery_required) << bytes;
    EXPECT_EQ(state.config, AppConfig{}) << bytes;
    EXPECT_FALSE(state.fingerprint.has_value());
    // The document is moved, not copied, so nothing is left at its own path and the fingerprint is
    // empty.
    EXPECT_FALSE(fs::exists(d));
    auto aside = with_prefix(case_dir.path(), "config.json.");
    ASSERT_EQ(aside.size(), 1u) << bytes;
    const std::string name = aside[0].filename().string();
    // The name is "config.json." (12 characters), a 36-character UUID and ".corrupt" (8), 56 in
    // all. The unique part lets several set-aside files coexist.
    EXPECT_EQ(name.size(),
              std::string("config.json.").size() + 36 + std::string(".corrupt").size());
    EXPECT_TRUE(name.ends_with(".corrupt"));
    EXPECT_EQ(testing::read_file(aside[0]), bytes);
    // The start-up says where it went, and the journal keeps the recovery.
    EXPECT_EQ(owner->set_aside(), aside[0]);
    EXPECT_EQ(
        config_operations(journal, 3),
        (std::vector<std::string>{"requested recover", "accepted recover", "succeeded recover"}));
  }
  // 127 levels are still a document.
  fs::create_directories(doc.parent_path());
  // Taking three brackets off each end of deep_ok leaves 124 nested arrays. The root object, the
  // projects array and the project object add three more, so the document is exactly 127 levels
  // deep.
  testing::write_file(doc, "{\"projects\":[{\"id\":\"a\",\"name\":\"b\",\"checks\":" +
                               deep_ok.substr(3, deep_ok.size() - 6) + "}]}");
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(snapshot_owner_state(*owner).recovery_required);
  EXPECT_FALSE(owner->set_aside());
}

TEST_F(OwnerTest, ARecoveryThatCannotMoveTheDocumentFailsInTheJournal) {
  fs::create_directories(doc.parent_path());
  testing::write_file(doc, "{");
  TestDiagnostics journal = start_test_diagnostics();
  // Makes the move to the set-aside name fail. The open must then fail as a whole instead of
  // carrying on with defaults, since a later save would replace a document that was never
  // preserved.
  platform::inject_fault(platform::FsOp::Rename, EXDEV);
  auto r = open_config_owner_at(doc, "test.harbrine", journal.handle);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Configuration recovery failed.");
  EXPECT_EQ(testing::read_file(doc), "{");
  EXPECT_EQ(
      config_operations(journal, 3),
      (std::vector<std::string>{"requested recover", "accepted recover", "failed recover io"}));
}

TEST_F(OwnerTest, RecoveryRequiredRefusesAllButTheUiSave) {
  fs::create_directories(doc.parent_path());
  testing::write_file(doc, "not json");
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  EXPECT_EQ(bump_config_revision(*owner).error().message, "config-recovery-required");
  EXPECT_EQ(bump_config_revision(*owner).error().code, CommitFailure::RecoveryRequired);
  // Differs from the accepted save below in two arguments: it gives no expected state and passes
  // true as the third argument. During recovery that combination is refused.
  EXPECT_EQ(commit_config(*owner, std::nullopt, true, set_last_project("x")).error().message,
            "config-recovery-required");
  // A save that names the current epoch and revision "0" and passes false is accepted, and its
  // success ends the recovery state for the commits that follow.
  auto saved = commit_config(*owner, ExpectedState{config_snapshot(*owner).store_epoch, "0"}, false,
                             set_last_project("x"));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_FALSE(snapshot_owner_state(*owner).recovery_required);
  EXPECT_TRUE(bump_config_revision(*owner).ok());

  // After a quarantine and no commit, the next start is a first start again.
  TempDir other;
  const fs::path d = other / "config.json";
  testing::write_file(d, "{");
  std::string epoch;
  {
    // The inner scope destroys this owner, and so frees the lock, before the second open. Nothing
    // was committed, so its epoch never reached the disk.
    auto o = open_ok(d);
    epoch = config_snapshot(*o).store_epoch;
  }
  auto o = open_ok(d);
  EXPECT_FALSE(snapshot_owner_state(*o).recovery_required);
  // With the bad document moved aside and no new one written, the second start finds no file and
  // makes up a new epoch.
  EXPECT_NE(config_snapshot(*o).store_epoch, epoch);
}

TEST_F(OwnerTest, CommitRefusalsLeaveEverythingAsItWas) {
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  auto first = commit_config(*owner, std::nullopt, true, set_last_project("a"));
  ASSERT_TRUE(first.ok());
  const std::string epoch = first->store_epoch;
  const std::string before = testing::read_file(doc);

  struct Case {
    const char* name;
    // Stored as a function so that each commit, and the fault it injects, runs in its turn inside
    // the loop and not while the table is being built.
    std::function<Result<ConfigSnapshot, CommitError>()> commit;
    const char* error;
    CommitFailure code;
  };
  const Case cases[] = {
      {"other epoch",
       [&] {
         return commit_config(*owner, ExpectedState{"x", "1"}, true, set_last_project("b"));
       },
       "state-changed", CommitFailure::StateChanged},
      {"old revision",
       [&] {
         return commit_config(*owner, ExpectedState{epoch, "0"}, true, set_last_project("b"));
       },
       "state-changed", CommitFailure::StateChanged},
      {"revision not as text",
       [&] {
         // "01" equals 1 as a number but is still refused: the revision has to match as text.
         return commit_config(*owner, ExpectedState{epoch, "01"}, true, set_last_project("b"));
       },
       "state-changed", CommitFailure::StateChanged},
      {"change refuses",
       [&] {
         // The change edits the configuration before refusing. The loop then expects "a" to be
         // still in place, so the edit must have been made on a copy that is dropped.
         return commit_config(*owner, std::nullopt, true, [](AppConfig& c, Native&) {
           c.last_project_id = "b";
           return std::optional<std::string>("already-sent");
         });
       },
       "already-sent", CommitFailure::ChangeRefused},
      {"peer gone",
       [&] {
         // The last argument is a check made as part of the commit. A string from it stops the
         // commit with that message, here before anything reaches the file.
         return commit_config(*owner, std::nullopt, true, set_last_project("b"),
                              [] { return std::optional<std::string>("unavailable"); });
       },
       "unavailable", CommitFailure::PeerRefused},
      {"write fails",
       [&] {
         platform::inject_fault(platform::FsOp::Write, ENOSPC);
         return commit_config(*owner, std::nullopt, true, set_last_project("b"));
       },
       "save-failed", CommitFailure::SaveFailed},
      {"sync fails",
       [&] {
         platform::inject_fault(platform::FsOp::Sync, EIO);
         return commit_config(*owner, std::nullopt, true, set_last_project("b"));
       },
       "save-failed", CommitFailure::SaveFailed},
      {"rename fails",
       [&] {
         platform::inject_fault(platform::FsOp::Rename, EXDEV);
         return commit_config(*owner, std::nullopt, true, set_last_project("b"));
       },
       "save-failed", CommitFailure::SaveFailed},
  };
  for (const auto& c : cases) {
    auto r = c.commit();
    // Disarmed straight after the commit, so the reads and the next case run without a fault left
    // over from this one.
    platform::clear_faults();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(testing::read_file(doc), before) << c.name;
    EXPECT_EQ(config_snapshot(*owner).revision, "1") << c.name;
    EXPECT_EQ(config_snapshot(*owner).config->last_project_id, std::optional<std::string>("a"))
        << c.name;
    // A failed write, sync or rename must also remove the temporary file it had started.
    EXPECT_TRUE(with_prefix(doc.parent_path(), ".tmp").empty()) << c.name;
  }
  // And the owner is still in step with its file.
  EXPECT_EQ(commit_config(*owner, ExpectedState{epoch, "1"}, true, set_last_project("c"))->revision,
            "2");
}

TEST_F(OwnerTest, FailedFolderSyncIsOutcomeUnknownWithTheNewStateKept) {
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  // This sync comes after the rename, so the new document is already in place and only its
  // durability is in doubt. That is why the commit reports an unknown outcome and does not roll
  // back.
  platform::inject_fault(platform::FsOp::SyncFolder, EIO);
  auto r = commit_config(*owner, std::nullopt, true, set_last_project("a"));
  platform::clear_faults();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "outcome-unknown");
  EXPECT_EQ(r.error().code, CommitFailure::OutcomeUnknown);
  EXPECT_EQ(config_snapshot(*owner).revision, "1");
  EXPECT_NE(testing::read_file(doc).find("\"revision\": \"1\""), std::string::npos);
  // The fingerprint was taken from what was written: no false external change.
  EXPECT_EQ(snapshot_owner_state(*owner).fingerprint, *config_file_fingerprint(doc));
  // The owner adopted revision "1" despite the error, so the next commit continues to "2" and is
  // not refused as an external change.
  EXPECT_EQ(bump_config_revision(*owner)->revision, "2");
  EXPECT_EQ(snapshot_owner_state(*owner).fingerprint, *config_file_fingerprint(doc));
}

TEST_F(OwnerTest, EditsBehindTheOwnersBackAreDetected) {
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(bump_config_revision(*owner).ok());
  // Same bytes, new inode.
  const std::string bytes = testing::read_file(doc);
  testing::write_file(doc.parent_path() / "copy", bytes);
  // The rename puts a different file with identical content at the document's path, so comparing
  // bytes alone would miss the edit.
  fs::rename(doc.parent_path() / "copy", doc);
  EXPECT_EQ(bump_config_revision(*owner).error().message, "config-external-change");
  // Repeated because a refusal must not accept the foreign file as the new baseline; otherwise the
  // second attempt would overwrite it.
  EXPECT_EQ(bump_config_revision(*owner).error().message, "config-external-change");
  EXPECT_EQ(bump_config_revision(*owner).error().code, CommitFailure::ExternalChange);
  EXPECT_EQ(testing::read_file(doc), bytes);

  // A file removed behind its back counts too, and so does one that appears.
  fs::remove(doc);
  EXPECT_EQ(bump_config_revision(*owner).error().message, "config-external-change");
  TempDir fresh;
  // Opened with no document present, so the remembered state is "no file" and a file appearing
  // later counts as a change.
  auto other = open_ok(fresh / "config.json");
  testing::write_file(fresh / "config.json", "{}");
  EXPECT_EQ(bump_config_revision(*other).error().message, "config-external-change");
}

TEST_F(OwnerTest, CommitPrunesVanishedCreatedProjectsAndStopsAtTheLastRevision) {
  const std::string p1 = "00000000-0000-4000-8000-000000000001";
  const std::string p2 = "00000000-0000-4000-8000-000000000002";
  const std::string conn = "00000000-0000-4000-8000-0000000000cc";
  fs::create_directories(doc.parent_path());
  // The revision starts two below 2^64, leaving room for one commit. Both p1 and p2 are listed as
  // created projects, but only p1 exists in the projects array.
  testing::write_file(doc, R"({"projects":[{"id":")" + p1 + R"(","name":"one"}],
    "_harbrine_native":{"schema_version":1,"store_epoch":")" +
                               conn + R"(","revision":"18446744073709551614",
    "creation_receipts":[],"created_projects":{")" +
                               p1 + R"(":")" + conn + R"(",")" + p2 + R"(":")" + conn + R"("}}})");
  auto owner = open_ok(doc);
  ASSERT_TRUE(owner);
  EXPECT_EQ(snapshot_owner_state(*owner).native.created_projects.size(), 2u);
  // An empty change is allowed: the commit still raises the revision and drops the p2 entry, which
  // opening alone had kept.
  auto r = commit_config(*owner, std::nullopt, true, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->revision, "18446744073709551615");
  auto state = snapshot_owner_state(*owner);
  EXPECT_EQ(state.native.created_projects, (std::map<std::string, std::string>{{p1, conn}}));
  // The revision is now the largest 64-bit unsigned value. A further commit is refused, as
  // wrapping round to 0 would break the ordering of revisions.
  EXPECT_EQ(commit_config(*owner, std::nullopt, true, {}).error().message, "capacity-exceeded");
  EXPECT_EQ(commit_config(*owner, std::nullopt, true, {}).error().code,
            CommitFailure::CapacityExceeded);
}

// A folder where a file belongs, or a file where a folder belongs, fails even for root, whereas
// permission bits would not stop root.
TEST_F(OwnerTest, FailuresThatModesCannotProvoke) {
  // config.json is a folder.
  fs::create_directories(doc);
  // The sentence, then the system's reason on a line of its own.
  auto r = open_config_owner_at(doc, "test.harbrine");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Configuration owner unavailable: cannot read config.\ncannot read " + doc.string() +
                ": Is a directory (os error 21)");

  // The lock path is a folder.
  TempDir d2;
  // A lock path that cannot be opened is reported separately from a lock held by another instance,
  // with its own message and code.
  fs::create_directories(d2 / "config-owner.lock");
  r = open_config_owner_at(d2 / "config.json", "test.harbrine");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Configuration owner unavailable.\ncannot open " +
                                   (d2 / "config-owner.lock").string() +
                                   ": Is a directory (os error 21)");
  // Only a lock held elsewhere sends a second launch to the running instance.
  EXPECT_EQ(r.error().code, OwnerFailure::Unavailable);

  // A file where a parent folder should be.
  TempDir d3;
  testing::write_file(d3 / "file", "x");
  r = open_config_owner_at(d3 / "file" / "app" / "config.json", "test.harbrine");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "save-failed");

  {
    // The configuration base is a regular file here, so creating the application's folder under it
    // fails with "Not a directory".
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (d3 / "file").string());
    auto p = config_json_path("test.harbrine");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "cannot create config dir: Not a directory (os error 20)");
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    auto p = config_json_path("test.harbrine");
    ASSERT_FALSE(p.ok());
    // Only the start of the message is pinned; the text that follows it is printed if the check
    // fails.
    EXPECT_EQ(p.error().rfind("cannot resolve app config dir: ", 0), 0u) << p.error();
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (d2 / "xdg").string());
    auto p = config_json_path("test.harbrine");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, d2 / "xdg" / "test.harbrine" / "config.json");
    // Asking for the path also creates the folder, and the earlier error case depends on that same
    // step failing.
    EXPECT_TRUE(fs::is_directory(d2 / "xdg" / "test.harbrine"));
  }
}

// The legacy folder sits beside the new one under a common parent. Only the legacy document is
// created, so each test decides whether the new one exists.
class LegacyTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path doc = dir / "com.norvate.harbrine" / "config.json";
  fs::path legacy = dir / "com.vordel.desktop" / "config.json";
  void SetUp() override {
    fs::create_directories(legacy.parent_path());
    testing::write_file(legacy, R"({"projects":[{"id":"old","name":"Old"}]})");
  }
};

TEST_F(LegacyTest, MissingDocumentIsCopiedFromTheLegacyFolder) {
  // The identifier is passed explicitly because the legacy lookup depends on it; the helper's
  // default is a different one.
  auto owner = open_ok(doc, kAppIdentifier);
  ASSERT_TRUE(owner);
  auto state = snapshot_owner_state(*owner);
  ASSERT_EQ(state.config.projects.size(), 1u);
  EXPECT_EQ(state.config.projects[0].id, "old");
  // Unlike an ordinary first start, this one already has a document on disk before any commit, so
  // a fingerprint exists.
  EXPECT_TRUE(state.fingerprint.has_value());
  EXPECT_EQ(testing::read_file(doc), testing::read_file(legacy));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(with_prefix(doc.parent_path(), ".tmp").empty());
}

TEST_F(LegacyTest, AnExistingDocumentOrAnotherIdentifierIgnoresIt) {
  fs::create_directories(doc.parent_path());
  testing::write_file(doc, R"({"projects":[]})");
  {
    auto owner = open_ok(doc, kAppIdentifier);
    EXPECT_TRUE(snapshot_owner_state(*owner).config.projects.empty());
  }
  // With the document gone, the identifier is the only thing left that can keep the legacy file
  // from being copied.
  fs::remove(doc);
  auto owner = open_ok(doc, "com.example.other");
  EXPECT_FALSE(fs::exists(doc));
  EXPECT_TRUE(snapshot_owner_state(*owner).config.projects.empty());
}

TEST_F(LegacyTest, ACorruptLegacyDocumentIsQuarantinedAsACopy) {
  testing::write_file(legacy, "{oops");
  // The legacy file stays in place, so the second start copies and quarantines it again: one
  // set-aside file after the first pass, two after the second. Each owner is destroyed at the end
  // of its pass, which frees the lock for the next.
  for (int start = 0; start < 2; ++start) {
    auto owner = open_ok(doc, kAppIdentifier);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(snapshot_owner_state(*owner).recovery_required);
    EXPECT_EQ(with_prefix(doc.parent_path(), "config.json.").size(),
              static_cast<size_t>(start + 1));
    EXPECT_EQ(testing::read_file(legacy), "{oops");
  }
}

TEST(Fingerprint, CoversBytesAndIdentity) {
  TempDir dir;
  const fs::path p = dir / "config.json";
  // A missing file is a successful result holding no fingerprint, which differs from the error
  // expected for a folder at the end.
  EXPECT_FALSE(config_file_fingerprint(p)->has_value());
  testing::write_file(p, "{}");
  auto a = config_file_fingerprint(p);
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(*config_file_fingerprint(p), *a);
  testing::write_file(dir / "copy", "{}");
  fs::rename(dir / "copy", p);
  // The bytes are the same but the file is another one, so the fingerprint must take in the file's
  // identity as well as its content.
  EXPECT_NE(*config_file_fingerprint(p), *a);
  fs::remove(p);
  fs::create_directories(p);
  EXPECT_EQ(config_file_fingerprint(p).error(), "save-failed");
}

}  // namespace
}  // namespace harbrine
