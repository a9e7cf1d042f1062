/*
 * Turns a request path into a complete response from compressed assets held in memory. serve_asset
 * looks the path up, unpacks the match in full and names its type by extension; a missing entry
 * becomes a 404 and a failed unpacking a 500, so errors reach the caller as responses.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace harbrine {

const EmbeddedAsset* EmbeddedAssetSet::find(std::string_view path) const {
  for (const auto& entry : entries_)
    if (entry.path == path) return &entry;
  return nullptr;
}

Result<std::string> brotli_decompress(std::span<const uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  const uint8_t* next_in = compressed.data();
  size_t avail_in = compressed.size();
  std::array<uint8_t, 64 * 1024> chunk{};
  for (;;) {
    uint8_t* next_out = chunk.data();
    size_t avail_out = chunk.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Each pass yields at most 64 KiB, so 150,000 bytes take at least three. Appending comes
    // before the result is checked because the last pass carries bytes too.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return fail("brotli: trailing bytes after the stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at the first call, so a request for more means it stops short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: truncated stream");
    return fail(std::string("brotli: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name must be longer than the extension and match its case: "a.css" is text/css, while
  // ".css" and "a.CSS" fall through to octet-stream.
  for (const auto& t : kTypes)
    if (name.size() > t.ext.size() && name.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

AssetResponse serve_asset(const EmbeddedAssetSet& assets, std::string_view path) {
  // The type below is taken from lookup, so "/" is served as text/html though it has no extension.
  std::string_view lookup = path.empty() || path == "/" ? std::string_view("/index.html") : path;
  const EmbeddedAsset* entry = assets.find(lookup);
  if (!entry) return {404, "text/plain; charset=utf-8", "Not found: " + std::string(path)};
  auto body = brotli_decompress(entry->compressed);
  if (!body) return {500, "text/plain; charset=utf-8", "Damaged asset: " + body.error()};
  return {200, std::string(content_type_for(lookup)), std::move(body).value()};
}

}  // namespace harbrine
