#include "core/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "core/fatal.h"

namespace harbrine {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

// OpenSSL fails here only when it cannot allocate or its provider is broken;
// neither leaves anything sensible to return.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    fatal("sha256: could not initialise the digest");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (impl_->finished) fatal("sha256: update after finish");
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    fatal("sha256: digest update failed");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  if (impl_->finished) fatal("sha256: finish called twice");
  impl_->finished = true;
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len) != 1 || len != digest.size()) {
    fatal("sha256: digest finish failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view message) {
  // OpenSSL gives a null key a meaning of its own (keep the previous key), so
  // an empty key still points somewhere.
  if (key.size() > static_cast<size_t>(INT_MAX)) fatal("hmac-sha256: key too long");
  static const uint8_t kNoKey = 0;
  const uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  static const uint8_t kNoMessage = 0;
  const auto* msg_data =
      message.empty() ? &kNoMessage : reinterpret_cast<const uint8_t*>(message.data());
  Sha256Digest digest{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), msg_data, message.size(),
           digest.data(), &len) == nullptr ||
      len != digest.size()) {
    fatal("hmac-sha256 failed");
  }
  return digest;
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace harbrine
