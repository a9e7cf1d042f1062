/*
 * Makes minisign-style keys and signatures with OpenSSL's Ed25519. Each signer generates its own
 * key pair and key id, which its later output shares. Signing fills a SignatureParts with raw
 * bytes; base64 and line layout come in only when the file text is assembled, so a test can alter
 * a part in between. A failed OpenSSL step is thrown as std::runtime_error.
 */
#include "support/test_signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/base64.h"
#include "support/support.h"

namespace harbrine::testing {

namespace {

// Clears OpenSSL's per-thread error queue before throwing, so that a stale entry is not taken for
// the failure of a later call.
void check(bool ok, const char* what) {
  if (ok) return;
  ERR_clear_error();
  throw std::runtime_error(std::string("test signer: ") + what + " failed");
}

EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string blake2b512(std::string_view data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  check(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_blake2b512(), nullptr) == 1,
        "BLAKE2b-512");
  digest.resize(length);
  return digest;
}

}  // namespace

std::string SignatureParts::file() const {
  // The three parts are joined before encoding, 2 + 8 + 64 = 74 bytes to 100 characters; encoded
  // one by one, each would bring its own padding.
  return "untrusted comment: " + untrusted_comment + "\n" +
         base64_encode(algorithm + key_id + signature) + "\ntrusted comment: " + trusted_comment +
         "\n" + base64_encode(global_signature) + "\n";
}

TestSigner::TestSigner() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(key != nullptr, "Ed25519 key generation");
  key_ = key;
  public_key_.assign(32, '\0');
  size_t length = public_key_.size();
  check(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key_.data()),
                                    &length) == 1 &&
            length == 32,
        "reading the public key");
  key_id_.assign(8, '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8) == 1, "the key id");
}

TestSigner::~TestSigner() { EVP_PKEY_free(pkey(key_)); }

std::string TestSigner::public_key_file() const {
  // The tool names the key by its id, read as a little-endian number.
  uint64_t id = 0;
  // Goes from the last byte to the first, so byte 0 ends up lowest: 01 02 and six zeros print as
  // 0000000000000201. The unsigned char cast keeps a byte of 0x80 or more from being sign-extended
  // over the bits above it.
  for (size_t i = key_id_.size(); i-- > 0;) id = id << 8 | static_cast<unsigned char>(key_id_[i]);
  char comment[64];
  std::snprintf(comment, sizeof comment, "untrusted comment: minisign public key %016llX\n",
                static_cast<unsigned long long>(id));
  return comment + base64_encode("Ed" + key_id_ + public_key_) + "\n";
}

std::string TestSigner::public_key_setting() const { return base64_encode(public_key_file()); }

std::string TestSigner::raw_sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check(ctx != nullptr, "a signing context");
  std::string signature(64, '\0');
  size_t length = signature.size();
  // The digest argument is null because Ed25519 hashes the message itself, and the whole message
  // goes in one call. `length` passes in the buffer size and comes back as the bytes written.
  check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey(key_)) == 1 &&
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           bytes(message), message.size()) == 1 &&
            length == 64,
        "Ed25519 signing");
  return signature;
}

SignatureParts TestSigner::sign(std::string_view data, SignatureForm form,
                                std::string trusted_comment) const {
  SignatureParts parts;
  parts.untrusted_comment = "signature from minisign secret key";
  parts.key_id = key_id_;
  if (form == SignatureForm::Prehashed) {
    parts.algorithm = "ED";
    parts.signature = raw_sign(blake2b512(data));
  } else {
    parts.algorithm = "Ed";
    parts.signature = raw_sign(data);
  }
  parts.trusted_comment = std::move(trusted_comment);
  // Reads the comment from `parts`, since the parameter has been moved from, and needs the first
  // signature in place. A test that changes either part has to call raw_sign again for a matching
  // global signature.
  parts.global_signature = raw_sign(parts.signature + parts.trusted_comment);
  return parts;
}

std::string TestSigner::signature_setting(std::string_view data, SignatureForm form) const {
  return base64_encode(sign(data, form).file());
}

void TestSigner::write_public_key(const std::filesystem::path& path) const {
  write_file(path, public_key_file());
}

void TestSigner::write_signature(const std::filesystem::path& path, std::string_view data,
                                 SignatureForm form) const {
  write_file(path, sign(data, form).file());
}

}  // namespace harbrine::testing
