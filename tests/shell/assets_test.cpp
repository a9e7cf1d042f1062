// The page is served from memory: a damaged or unknown entry must answer
// with a status, never crash the web process's request, and every answer
// must carry an explicit type.
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace harbrine {
namespace {

// Sizes the buffer for the encoder's worst case. size goes into BrotliEncoderCompress as the room
// available and comes back as the bytes written, so the final resize drops the unused tail; an
// untrimmed buffer would hand on bytes after the end of the stream.
std::vector<uint8_t> compress(std::string_view text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, ServesDecompressedBytesWithTheirTypeAndRefusesTheRest) {
  std::string page = "<!doctype html><title>Harbrine</title>" + std::string(100000, 'x');
  auto html = compress(page);
  auto script = compress("export {};");
  std::vector<uint8_t> damaged = html;
  // Half a stream starts like a good one and then runs out of input, so the fault shows while
  // decoding. The entry exists, which is why the answer below is 500 and not 404.
  damaged.resize(damaged.size() / 2);
  EmbeddedAssetSet set(
      {{"/index.html", html}, {"/assets/index-AbCdEfGh.js", script}, {"/broken.css", damaged}});

  AssetResponse index = serve_asset(set, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, page);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(serve_asset(set, "/index.html").body, page);
  EXPECT_EQ(serve_asset(set, "/assets/index-AbCdEfGh.js").content_type,
            "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_asset(set, "/assets/missing.js").status, 404);
  // Paths are matched as given: resolving the dots would turn this one into /index.html and answer
  // 200.
  EXPECT_EQ(serve_asset(set, "/../index.html").status, 404);
  EXPECT_EQ(serve_asset(set, "/broken.css").status, 500);

  struct TypeCase {
    const char* path;
    const char* type;
  };
  // A name that starts with its dot, as /.js, counts as having no extension and gets the fallback
  // type.
  for (const auto& c : std::vector<TypeCase>{{"/a.css", "text/css; charset=utf-8"},
                                             {"/assets/mark-rest-B1ZsGea5.svg", "image/svg+xml"},
                                             {"/f.woff2", "font/woff2"},
                                             {"/noext", "application/octet-stream"},
                                             {"/.js", "application/octet-stream"}})
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace harbrine
