// The release signature arrives from the network in the manifest. Whatever
// it holds, the check answers with a "verify:" error or success without
// crashing, and nothing passes for a package its key never signed. The
// first byte picks what the rest is: the signature setting as sent, the
// signature file (base64-encoded here, so the fuzzer need not learn
// base64), or the public key file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "update/signature.h"

namespace {

// A key made for the seeds; its private half was not kept.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjczMjVBQjc4MzQwQTdBQwpSV1NzcDBDRHQx"
    "b3laNi9wdGJ6YWhlUjROSFVUSWYzVGRwTjFzSk8vR0tRVW0xTXNxanQ3Z29TcAo=";
// What the seeds' signatures sign, and a package the key never signed.
constexpr std::string_view kSigned = "the package the seeds signed\n";
constexpr std::string_view kUnsigned = "the package the seeds signed!";

void expect_clean(const harbrine::Status& status) {
  if (!status.ok() && !status.error().starts_with("verify: ")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using harbrine::verify_release_signature;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      std::string setting = data[0] % 3 == 0 ? std::string(rest) : harbrine::base64_encode(rest);
      expect_clean(verify_release_signature(kKey, setting, kSigned));
      harbrine::Status forged = verify_release_signature(kKey, setting, kUnsigned);
      if (forged.ok()) __builtin_trap();
      expect_clean(forged);
      break;
    }
    default: {
      // Any key file against a signature of the seeds' key.
      static const std::string signature = harbrine::base64_encode(
          "untrusted comment: signature from minisign secret key\n"
          "RUSsp0CDt1oyZ3xQmdkir8eKbmIFBg2sO/q1pAxn33PVlIJcLzbev7FCBGg08NDpPkL2PHBGNeKztRVHWv0+"
          "U8zFJ93lOnworQw=\n"
          "trusted comment: timestamp:1766102400\tfile:p\thashed\n"
          "+bOexkbOgOfwy3gRQDD4p4v8L6GNvcva0e3ryGV9bDMcuqSu/Q64R0znBsLwUeh0g2qOSYzFF5pBDgLQfp6pAA==\n");
      expect_clean(verify_release_signature(harbrine::base64_encode(rest), signature, kSigned));
      break;
    }
  }
  return 0;
}
