/*
 * Reads minisign keys and signature files and checks signatures with libsodium, which ready()
 * initializes once before use. from_base64 decodes the configured key, itself Base64 of a whole
 * key file, and each encoded line within it; lines splits the texts. verify checks the layout,
 * algorithm and key id, then the signature over the data or its hash, then the global signature.
 */
#include "app_update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace app_update {

namespace {

constexpr const char *kBadSignature = "signature file unreadable";

bool ready() {
  // sodium_init runs once, on the first call, and its outcome is kept for every later call.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a small text file; a trailing "\r" is dropped from each.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without a newline the rest is the last line; a trailing newline leaves an empty rest, so
    // "a\nb\n" gives two lines, not three.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

cc::Result<std::string> from_base64(std::string_view text) {
  if (!ready()) return cc::fail("crypto library unavailable");
  // Each 4 characters decode to at most 3 bytes; the extra 3 cover a final group without padding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char *end = nullptr;
  // The end check refuses text with anything left after the part libsodium accepted.
  if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return cc::fail("not base64");
  out.resize(len);
  return out;
}

cc::Result<PublicKey> parse_public_key(std::string_view base64_file) {
  constexpr const char *kBadKey = "update key in the configuration is unreadable";
  auto file = from_base64(base64_file);
  if (!file) return cc::fail(kBadKey);
  auto rows = lines(*file);
  if (rows.size() < 2 || !starts_with(rows[0], "untrusted comment:")) return cc::fail(kBadKey);
  auto raw = from_base64(rows[1]);
  // The key line holds 42 bytes: the 2-byte algorithm "Ed", an 8-byte key id and the 32-byte key,
  // copied out below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return cc::fail(kBadKey);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

cc::Result<std::string> verify(const PublicKey &key, std::string_view signature_file, std::string_view data) {
  if (!ready()) return cc::fail("crypto library unavailable");
  auto rows = lines(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (rows.size() < 4 || !starts_with(rows[0], "untrusted comment:") || !starts_with(rows[2], kTrusted))
    return cc::fail(kBadSignature);
  auto sig = from_base64(rows[1]);
  auto global = from_base64(rows[3]);
  // The signature line holds a 2-byte algorithm, an 8-byte key id and a 64-byte signature: 74
  // bytes in all.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return cc::fail(kBadSignature);
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return cc::fail("signature algorithm not supported");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return cc::fail("signature made with another key (key id differs)");

  const auto *signature = reinterpret_cast<const unsigned char *>(sig->data() + 10);
  int bad;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr,
                       0);
    // For "ED" the signed message is the 64-byte hash of the data, not the data itself.
    bad = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                      key.key.data());
  }
  if (bad) return cc::fail("signature does not match the archive");

  // The global signature covers the signature and the trusted comment, so the comment cannot be changed.
  std::string_view comment = rows[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix.
  std::string signed_part(sig->data() + 10, 64);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(global->data()),
                                  reinterpret_cast<const unsigned char *>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return cc::fail("signature of the trusted comment does not verify");
  return std::string(comment);
}

}  // namespace app_update
