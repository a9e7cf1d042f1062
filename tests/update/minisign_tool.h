// The signing tool (Debian's minisign) as the release tests use it: a key
// pair made in a test's folder, packages signed with it, and the settings'
// base64 forms of its files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace harbrine::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

// Runs a command line with a time limit; true when it exited 0.
inline bool run_bounded(const std::string& line) {
  return std::system(("timeout 30 " + line + " >/dev/null 2>&1").c_str()) == 0;
}

// A key pair without a password in `dir`; the public key setting, or empty.
inline std::string make_signing_key(const std::filesystem::path& dir) {
  if (!run_bounded("minisign -G -W -p " + (dir / "k.pub").string() + " -s " +
                   (dir / "k.key").string()))
    return {};
  return base64(read_file(dir / "k.pub"));
}

// The signature setting of `bytes` under the key of `dir`, or empty.
inline std::string sign_with_tool(const std::filesystem::path& dir, std::string_view bytes) {
  const auto file = dir / "package";
  std::ofstream(file, std::ios::binary) << bytes;
  std::filesystem::remove(dir / "package.minisig");
  if (!run_bounded("minisign -S -s " + (dir / "k.key").string() + " -m " + file.string()))
    return {};
  return base64(read_file(dir / "package.minisig"));
}

}  // namespace harbrine::testing
