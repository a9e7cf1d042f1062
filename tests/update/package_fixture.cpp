#include "package_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <memory>

#include "support/support.h"
#include "update/release_manifest.h"

namespace harbrine::testing {

namespace fs = std::filesystem;

namespace {

std::string program_bytes(const fs::path& program, const std::string& marker) {
  if (!program.empty()) return read_file(program);
  return "#!/bin/sh\necho " + marker + "\n";
}

}  // namespace

std::string bundle_manifest(const std::string& version, const std::string& platform) {
  return R"({"identifier": "com.norvate.harbrine", "executable": "harbrine", "version": ")" +
         version + R"(", "platform": ")" +
         (platform.empty() ? std::string(release_platform()) : platform) + "\"}";
}

std::vector<PackageEntry> bundle_entries(const std::string& top, const std::string& marker,
                                         const fs::path& program) {
  using T = PackageEntry::Type;
  return {
      {top + "/", T::Folder, "", 0755, ""},
      {top + "/bundle.json", T::File, bundle_manifest(), 0644, ""},
      {top + "/harbrine", T::File, program_bytes(program, marker), 0755, ""},
      {top + "/harbrine-mcp", T::File, "#!/bin/sh\necho mcp " + marker + "\n", 0755, ""},
      {top + "/marker", T::File, marker, 0644, ""},
  };
}

std::vector<RefusedPackage> refused_packages(const fs::path& program) {
  const std::string ours = read_file(program);
  // The ELF identification and machine fields, changed in place.
  auto patched = [&](size_t offset, std::string_view bytes) {
    std::string changed = ours;
    changed.replace(offset, bytes.size(), bytes);
    return changed;
  };
  const std::string platform(release_platform());
  const std::string prefix = "verify: the package's program harbrine ";
  auto with = [&](auto change) {
    std::vector<PackageEntry> entries = bundle_entries("harbrine-0.2", "new", program);
    change(entries[1], entries[2]);  // bundle.json, harbrine
    return entries;
  };
  return {
      {"an older release",
       with([](PackageEntry& m, PackageEntry&) { m.data = bundle_manifest("0.1.5"); }),
       "verify: the package is version 0.1.5, not the announced 0.2.0"},
      {"another platform", with([](PackageEntry& m, PackageEntry&) {
         m.data = bundle_manifest("0.2.0", "linux-riscv64");
       }),
       "verify: the package is for linux-riscv64, not " + platform},
      {"no version or platform", with([](PackageEntry& m, PackageEntry&) {
         m.data = R"({"identifier": "com.norvate.harbrine", "executable": "harbrine"})";
       }),
       "verify: the package's bundle.json names no version"},
      {"a script as the program",
       with([](PackageEntry&, PackageEntry& p) { p.data = "#!/bin/sh\necho new\n"; }),
       prefix + "is not an ELF program"},
      {"another machine's program", with([&](PackageEntry&, PackageEntry& p) {
         p.data = patched(18, std::string("\x16\x00", 2));
       }),
       prefix + "is built for another machine"},
      {"another ELF class",
       with([&](PackageEntry&, PackageEntry& p) { p.data = patched(4, "\x01"); }),
       prefix + "is built for another ELF class"},
      {"a program no one may execute", with([](PackageEntry&, PackageEntry& p) { p.mode = 0644; }),
       prefix + "is not executable"},
  };
}

std::string make_tar_gz(const std::vector<PackageEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out;
  out.resize(64 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a.get(), out.data(), out.size(), &used), ARCHIVE_OK);
  for (const PackageEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_uid(entry.get(), 1234);
    archive_entry_set_gid(entry.get(), 1234);
    using T = PackageEntry::Type;
    switch (e.type) {
      case T::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case T::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case T::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case T::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
      case T::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case T::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK)
        << archive_error_string(a.get());
    if (e.type == T::File && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a.get(), e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
  }
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  out.resize(used);
  return out;
}

void install_test_bundle(const fs::path& folder, const std::string& marker,
                         const fs::path& program) {
  fs::create_directories(folder);
  write_file(folder / "bundle.json", bundle_manifest());
  write_file(folder / "harbrine", program_bytes(program, marker));
  write_file(folder / "harbrine-mcp", "#!/bin/sh\necho mcp " + marker + "\n");
  write_file(folder / "marker", marker);
  fs::permissions(folder / "harbrine", fs::perms(0755));
  fs::permissions(folder / "harbrine-mcp", fs::perms(0755));
}

std::string tree_listing(const fs::path& folder) {
  std::map<std::string, std::string> rows;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    std::string row = std::to_string(st.st_mode & 07777);
    if (entry.is_regular_file()) row += " " + read_file(entry.path());
    rows[fs::relative(entry.path(), folder).string()] = row;
  }
  std::string out;
  for (const auto& [name, row] : rows) out += name + ": " + row + "\n";
  return out;
}

}  // namespace harbrine::testing
