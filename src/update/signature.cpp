/*
 * Checks a package against its detached signature and a configured public key.
 * verify_release_signature parses both base64 settings, compares their key ids and then verifies
 * two Ed25519 signatures: one over the package or its digest, one over the first signature joined
 * with the trusted comment. The parsers check lengths before they copy into fixed arrays. The
 * first failing step returns its error, so success means that both signatures matched. Nothing is
 * kept between calls.
 */
#include "update/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"

namespace harbrine {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Base64 turns the 113 bytes of the key file into 38 groups of four characters, which is 152.
constexpr size_t kKeySettingLength = 152;
constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
constexpr size_t kAlgorithmBytes = 2;
// The tool's own limits are 1 KiB for the untrusted and 8 KiB for the
// trusted comment; anything near this is not a signature file of ours.
constexpr size_t kSignatureSettingMax = 16 * 1024;

using KeyId = std::array<unsigned char, kKeyIdBytes>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, kPublicKeyBytes> key{};
};

// Owns its bytes and its comment, so it stays valid after the decoded text it was read from is
// gone.
struct SignatureFile {
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<unsigned char, kSignatureBytes> global_signature{};
};

// The file's lines without their line feeds (and a carriage return before
// one); a final line feed ends the last line rather than starting another.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines, while an empty line in the middle is kept: "a\n\nb\n" gives "a", ""
  // and "b". The line counts that the parsers test depend on this.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Reads N bytes without looking at the size of bytes, so the callers check the decoded length
  // first. Longer input is cut: for the key id, parse_public_key passes 40 bytes and the first 8
  // are taken.
  std::copy(bytes.begin(), bytes.begin() + N, out.begin());
}

// The key id as the tool prints it: the eight bytes as one little-endian
// number in upper-case hexadecimal.
std::string key_id_text(const KeyId& id) {
  uint64_t value = 0;
  // Runs from the last byte down, so the first byte ends up lowest: an id of 01 followed by seven
  // zero bytes prints as 0000000000000001.
  for (size_t i = kKeyIdBytes; i-- > 0;) value = value << 8 | id[i];
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

Result<PublicKey> parse_public_key(std::string_view setting) {
  if (setting.size() != kKeySettingLength)
    return fail("verify: the public key setting has " + std::to_string(setting.size()) +
                " characters, not " + std::to_string(kKeySettingLength));
  std::optional<std::string> file = base64_decode(setting);
  if (!file) return fail("verify: the public key setting is not base64");
  // The lines are views into *file, which has to stay alive while they are read.
  std::vector<std::string_view> lines = split_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("verify: the public key setting is not an untrusted comment and a key line");
  std::optional<std::string> line = base64_decode(lines[1]);
  // The decoded line must be 2 + 8 + 32 = 42 bytes: algorithm, key id and key. The fixed offsets
  // below rely on this exact length.
  if (!line || line->size() != kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes)
    return fail("verify: the public key line is not a base64 key of " +
                std::to_string(kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes) + " bytes");
  if (line->substr(0, kAlgorithmBytes) != "Ed")
    return fail("verify: the public key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(key.id, std::string_view(*line).substr(kAlgorithmBytes));
  copy_bytes(key.key, std::string_view(*line).substr(kAlgorithmBytes + kKeyIdBytes));
  return key;
}

Result<SignatureFile> parse_signature_file(std::string_view setting) {
  if (setting.empty()) return fail("verify: the signature is empty");
  // Bounds the text before it is decoded.
  if (setting.size() > kSignatureSettingMax)
    return fail("verify: the signature is longer than " + std::to_string(kSignatureSettingMax) +
                " characters");
  std::optional<std::string> file = base64_decode(setting);
  if (!file) return fail("verify: the signature is not base64");
  std::vector<std::string_view> lines = split_lines(*file);
  if (lines.size() != 4)
    return fail("verify: the signature file has " + std::to_string(lines.size()) + " lines, not 4");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail("verify: the signature file's first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix))
    return fail("verify: the signature file's third line is not a trusted comment");

  std::optional<std::string> signature = base64_decode(lines[1]);
  if (!signature || signature->size() != kAlgorithmBytes + kKeyIdBytes + kSignatureBytes)
    return fail("verify: the signature line is not a base64 signature of " +
                std::to_string(kAlgorithmBytes + kKeyIdBytes + kSignatureBytes) + " bytes");
  std::optional<std::string> global = base64_decode(lines[3]);
  if (!global || global->size() != kSignatureBytes)
    return fail("verify: the global signature line is not a base64 signature of " +
                std::to_string(kSignatureBytes) + " bytes");

  SignatureFile parsed;
  std::string_view algorithm = std::string_view(*signature).substr(0, kAlgorithmBytes);
  if (algorithm == "ED")
    parsed.prehashed = true;
  else if (algorithm != "Ed")
    return fail("verify: the signature's algorithm is neither Ed nor ED");
  copy_bytes(parsed.key_id, std::string_view(*signature).substr(kAlgorithmBytes));
  copy_bytes(parsed.signature, std::string_view(*signature).substr(kAlgorithmBytes + kKeyIdBytes));
  // The prefix is dropped because the global signature covers the comment text without it.
  parsed.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  copy_bytes(parsed.global_signature, *global);
  return parsed;
}

// One-shot Ed25519 verification; OpenSSL's error queue is cleared so that a
// refused package leaves nothing behind on this thread.
bool ed25519_verify(const PublicKey& key, const unsigned char* signature,
                    const unsigned char* message, size_t length) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest in OpenSSL, hence the null digest argument. The results are
  // compared with 1 because EVP_DigestVerify can also return a negative value, which would count
  // as true. A null pkey or ctx ends the chain before it is used.
  bool verified = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature, kSignatureBytes, message, length) == 1;
  ERR_clear_error();
  return verified;
}

}  // namespace

Status verify_release_signature(std::string_view public_key_setting,
                                std::string_view signature_setting, std::string_view package) {
  Result<PublicKey> key = parse_public_key(public_key_setting);
  if (!key) return make_err(std::move(key).error());
  Result<SignatureFile> file = parse_signature_file(signature_setting);
  if (!file) return make_err(std::move(file).error());
  // Compared before a signature is verified, so a package signed with another key gets an error
  // naming both ids and not a plain mismatch.
  if (file->key_id != key->id)
    return fail("verify: the signature was made with key " + key_id_text(file->key_id) +
                ", not with the configured key " + key_id_text(key->id));

  const auto* message = reinterpret_cast<const unsigned char*>(package.data());
  size_t length = package.size();
  // Declared outside the branch because message may point into it until the verification below has
  // run.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  if (file->prehashed) {
    unsigned int digest_length = 0;
    if (EVP_Digest(package.data(), package.size(), digest.data(), &digest_length, EVP_blake2b512(),
                   nullptr) != 1) {
      ERR_clear_error();
      return fail("verify: the package's BLAKE2b-512 digest could not be computed");
    }
    message = digest.data();
    length = digest_length;
  }
  if (!ed25519_verify(*key, file->signature.data(), message, length))
    return fail("verify: the signature does not match the package");

  // The global signature covers the 64 raw signature bytes followed by the comment. This ties the
  // comment to this one signature: a comment copied from another signature file fails here. The
  // string holds the raw bytes, zeros included.
  std::string global(file->signature.begin(), file->signature.end());
  global += file->trusted_comment;
  if (!ed25519_verify(*key, file->global_signature.data(),
                      reinterpret_cast<const unsigned char*>(global.data()), global.size()))
    return fail("verify: the trusted comment's signature does not match");
  return {};
}

}  // namespace harbrine
