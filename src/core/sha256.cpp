/*
 * Computes SHA-256 over input that may arrive in pieces, offers a one-call digest and an HMAC
 * built on that, and compares byte strings without stopping at the first difference. update()
 * hands full 64-byte blocks to compress(), which folds them into the running state, and holds back
 * a shorter rest for the next call. finish() sends the padding through update() too, then reads
 * the digest out of the state. One object serves one message: after finish(), a further update()
 * or finish() is fatal.
 */
#include "core/sha256.h"

#include <algorithm>
#include <cstring>

#include "core/fatal.h"

// Our own SHA-256 (FIPS 180-4): the program hashes little and often at start
// (the configuration's fingerprint), and OpenSSL's provider set-up alone
// kept about 3 MB resident for it.
namespace harbrine {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31; with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  // Words load most significant byte first whatever the host's order: 61 62 63 80 becomes
  // 0x61626380. The casts come before the shifts so that a high byte is not shifted into the sign
  // bit of an int.
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(block[i * 4]) << 24 |
           static_cast<uint32_t>(block[i * 4 + 1]) << 16 |
           static_cast<uint32_t>(block[i * 4 + 2]) << 8 | static_cast<uint32_t>(block[i * 4 + 3]);
  // Each further word mixes four earlier ones, so the order matters: w[16] is made from w[0],
  // w[1], w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables move from the end backwards, so each is copied before it is overwritten; `e`
    // has to take the old `d` before `d` becomes `c`.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

struct Sha256::Impl {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block[64] = {};
  // Between update() calls this is 0 to 63, since a block is compressed as soon as it is full.
  size_t used = 0;     // bytes waiting in `block`
  uint64_t total = 0;  // bytes hashed so far
  bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (impl_->finished) fatal("sha256: update after finish");
  Impl& s = *impl_;
  s.total += bytes.size();
  size_t i = 0;
  // A started block has to be filled before new blocks are read. With 60 bytes waiting and 10
  // arriving, 4 complete the block and the other 6 are stored below.
  if (s.used > 0) {
    size_t take = std::min(bytes.size(), sizeof s.block - s.used);
    std::memcpy(s.block + s.used, bytes.data(), take);
    s.used += take;
    i = take;
    if (s.used < sizeof s.block) return;
    compress(s.state, s.block);
    s.used = 0;
  }
  // Full blocks are read directly from the caller's bytes, without a copy.
  for (; i + 64 <= bytes.size(); i += 64) compress(s.state, bytes.data() + i);
  if (i < bytes.size()) {
    std::memcpy(s.block, bytes.data() + i, bytes.size() - i);
    s.used = bytes.size() - i;
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  if (impl_->finished) fatal("sha256: finish called twice");
  Impl& s = *impl_;
  // Taken before the padding goes through update(), which would add the padding to `total`.
  const uint64_t bits = s.total * 8;
  // 0x80, zeros up to 56 bytes into a block, then the length in bits.
  uint8_t pad[72] = {0x80};
  // The length needs the last 8 bytes of a block. With 3 bytes waiting, pad_len is 53 and 3 + 53 +
  // 8 fills one block; with 60 it is also 60, and the padding runs to the end of a second block.
  // The longest case, 56 waiting, gives 64 + 8 = 72, the size of `pad`.
  size_t pad_len = (s.used < 56 ? 56 : 120) - s.used;
  for (int k = 0; k < 8; ++k) pad[pad_len + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  update(std::span<const uint8_t>(pad, pad_len + 8));
  // Set after the padding, because update() is fatal once this is true.
  s.finished = true;
  Sha256Digest digest{};
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 4; ++j)
      digest[k * 4 + j] = static_cast<uint8_t>(s.state[k] >> (24 - 8 * j));
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

// RFC 2104 with a 64-byte block.
Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view message) {
  uint8_t k[64] = {};
  // A key over 64 bytes is replaced by its 32-byte digest; a shorter one, even an empty one, keeps
  // the zeros behind it.
  if (key.size() > sizeof k) {
    Sha256 h;
    h.update(key);
    Sha256Digest d = h.finish();
    std::memcpy(k, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
  Sha256 inner;
  inner.update(std::span<const uint8_t>(pad, sizeof pad));
  inner.update(message);
  Sha256Digest inner_digest = inner.finish();
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
  Sha256 outer;
  outer.update(std::span<const uint8_t>(pad, sizeof pad));
  outer.update(std::span<const uint8_t>(inner_digest.data(), inner_digest.size()));
  return outer.finish();
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; the volatile keeps the compiler from leaving early.
  volatile uint8_t diff = 0;
  // OR keeps a difference once it is found; with XOR alone, two equal differences would cancel
  // out.
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace harbrine
