// A release signer in the minisign tool's format, with an Ed25519 key pair
// and key id made when it is created, so no test carries a private key.
// It writes what the tool writes: the 113-byte ".pub" file and the detached
// signature file, in the legacy form ("Ed", the file itself signed) or the
// prehashed one ("ED", its BLAKE2b-512 digest signed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace harbrine::testing {

enum class SignatureForm { Legacy, Prehashed };

// The parts of a signature file, to be changed by tests before assembling.
struct SignatureParts {
  std::string untrusted_comment;  // after "untrusted comment: "
  std::string algorithm;          // "Ed" or "ED"
  std::string key_id;             // 8 bytes
  std::string signature;          // 64 bytes
  std::string trusted_comment;    // after "trusted comment: "
  std::string global_signature;   // 64 bytes, over signature + trusted comment

  std::string file() const;  // the four lines, each ending in a line feed
};

class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::string& key_id() const { return key_id_; }  // 8 bytes
  // Another signer's key id in place of this one's (a key whose id
  // collides, for the tests that must not trust the id alone).
  void set_key_id(std::string key_id) { key_id_ = std::move(key_id); }

  std::string public_key_file() const;     // "untrusted comment: …\n" + key line
  std::string public_key_setting() const;  // its base64, 152 characters

  SignatureParts sign(std::string_view data, SignatureForm form,
                      std::string trusted_comment = "timestamp:1766102400\tfile:package") const;
  // The base64 of the signature file, as a release manifest carries it.
  std::string signature_setting(std::string_view data, SignatureForm form) const;
  // Signs any bytes with this key: for global signatures over changed parts.
  std::string raw_sign(std::string_view message) const;

  void write_public_key(const std::filesystem::path& path) const;
  void write_signature(const std::filesystem::path& path, std::string_view data,
                       SignatureForm form) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY, kept out of the header
  std::string key_id_;
  std::string public_key_;  // 32 bytes
};

}  // namespace harbrine::testing
