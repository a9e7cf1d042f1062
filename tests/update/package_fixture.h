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

// The entries of a bundle under `top`: the folder, bundle.json, `harbrine`
// (a copy of `program` when given, else a small script) and harbrine-mcp.
std::vector<PackageEntry> bundle_entries(const std::string& top, const std::string& marker,
                                         const std::filesystem::path& program = {});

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
