// Minisign signatures on libsodium: the key as the update server's publisher writes it, and the check of a
// signature file over a downloaded archive. Errors are the updater's own texts (see error_key), never a key.
#pragma once

#include "result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace app_update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The configured key: Base64 of the whole public-key file ("untrusted comment: …" line, then the key line).
cc::Result<PublicKey> parse_public_key(std::string_view base64_file);

// Checks `signature_file` (the text of a .minisig file) over `data` with `key`: the algorithm ("Ed" signs the
// data, "ED" its BLAKE2b-512 hash), the key id, the signature, and the global signature over the signature and
// the trusted comment. Answers the trusted comment.
cc::Result<std::string> verify(const PublicKey &key, std::string_view signature_file, std::string_view data);

// Base64 (standard alphabet, padded) to bytes; nothing when the text is not Base64.
cc::Result<std::string> from_base64(std::string_view text);

}  // namespace app_update
