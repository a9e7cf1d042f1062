// Update packages for the tests, written with libarchive's write side: a
// good bundle, and the bad shapes an install must refuse whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace harbrine::testing {

struct PackageEntry {
  enum class Type { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Type type = Type::File;
  std::string data;  // a file's bytes
  mode_t mode = 0644;
  std::string link;  // a link's target
};

// Our bundle.json, naming release `version` for `platform` (the manifest's
// package key of this build by default).
std::string bundle_manifest(const std::string& version = "0.2.0", const std::string& platform = "");

// The entries of a bundle under `top`: the folder, bundle.json (release
// 0.2.0 for this platform), `harbrine` (a copy of `program` when given, else
// a small script) and harbrine-mcp.
std::vector<PackageEntry> bundle_entries(const std::string& top, const std::string& marker,
                                         const std::filesystem::path& program = {});

// A package the download's checks must refuse although it is signed, with
// the refusal it gets.
struct RefusedPackage {
  std::string what;
  std::vector<PackageEntry> entries;
  std::string error;
};
// Release 0.2.0 for a running 0.1.8: an older release served as 0.2.0,
// another platform's, a script as the program, another machine's program,
// and the rest of what the checks read. `program` is a program of ours.
std::vector<RefusedPackage> refused_packages(const std::filesystem::path& program);

// A tar.gz (pax format) of the entries, in order.
std::string make_tar_gz(const std::vector<PackageEntry>& entries);

// Lays out an installed bundle in `folder`: bundle.json, `harbrine` (a copy of
// `program` when given) and harbrine-mcp, the text `marker` in a file
// "marker".
void install_test_bundle(const std::filesystem::path& folder, const std::string& marker,
                         const std::filesystem::path& program = {});

// Every file below `folder` with its bytes and mode, for before/after
// comparisons.
std::string tree_listing(const std::filesystem::path& folder);

}  // namespace harbrine::testing
