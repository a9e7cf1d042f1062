// The release package's detached signature, in the format of the minisign
// tool: the public key setting is the base64 of its 113-byte ".pub" file
// (an untrusted comment line and the key line "Ed", key id, Ed25519 key),
// the signature setting the base64 of its signature file (untrusted
// comment, signature, trusted comment, global signature over the signature
// and the trusted comment). A signature tagged "Ed" signs the package
// itself, one tagged "ED" its BLAKE2b-512 digest; both are accepted.
#pragma once

#include <string_view>

#include "core/result.h"

namespace harbrine {

// Success only when the key setting is well formed, the signature names the
// same key id, and both the package's and the trusted comment's signatures
// verify. Every failure is an error text starting "verify:".
Status verify_release_signature(std::string_view public_key_setting,
                                std::string_view signature_setting, std::string_view package);

}  // namespace harbrine
