// The page's files as the program carries them: a read-only table of paths
// and brotli streams, decompressed when the web view asks for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace harbrine {

struct EmbeddedAsset {
  std::string_view path;                // absolute: "/index.html", "/assets/…"
  std::span<const uint8_t> compressed;  // a raw brotli stream
};

class EmbeddedAssetSet {
 public:
  EmbeddedAssetSet() = default;
  explicit EmbeddedAssetSet(std::vector<EmbeddedAsset> entries) : entries_(std::move(entries)) {}

  const std::vector<EmbeddedAsset>& entries() const { return entries_; }
  const EmbeddedAsset* find(std::string_view path) const;

 private:
  std::vector<EmbeddedAsset> entries_;
};

// What the app scheme answers for one request path.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Decompresses one raw brotli stream; an error when it is damaged.
Result<std::string> brotli_decompress(std::span<const uint8_t> compressed);

// The content type by extension; every response carries one.
std::string_view content_type_for(std::string_view path);

// Every response of the app scheme carries this policy.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

// The answer for `path` (query and fragment already removed): "/" is the
// page; an unknown path is a 404; a damaged entry is a 500 (never a crash).
AssetResponse serve_asset(const EmbeddedAssetSet& assets, std::string_view path);

}  // namespace harbrine
