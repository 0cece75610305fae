/*
 * Turns an update manifest body into an offer for this platform, or into none when the offered
 * version is not newer than the running one. Nesting is bounded before parsing, and a wrong field
 * type or a missing required field fails the whole read with a text that names no field.
 */
#include "app_update/manifest.h"

#include "app_update/semver.h"
#include "json.h"

namespace app_update {

namespace {

constexpr size_t kMaxDepth = 16;

// A field that must be a string when present; null counts as absent. The texts name no field: a field name
// such as "signature" would make error_key take a malformed manifest for a failed signature check.
cc::Result<std::optional<std::string>> optional_text(const cc::json &object, const char *key) {
  auto it = object.find(key);
  // A missing key and a JSON null both read as absent.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return cc::fail("manifest: a field is not text");
  return std::optional<std::string>{it->get<std::string>()};
}

cc::Result<std::string> required_text(const cc::json &object, const char *key) {
  auto value = optional_text(object, key);
  if (!value) return value.failure();
  // An empty string counts as missing.
  if (!*value || (*value)->empty()) return cc::fail("manifest: a required field is missing");
  return std::move(**value);
}

}  // namespace

cc::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view platform_key,
                                               std::string_view running) {
  if (json_depth(body) > kMaxDepth) return cc::fail("manifest: nested too deeply");
  cc::json doc = cc::parse_json(body);
  if (doc.is_discarded() || !doc.is_object()) return cc::fail("manifest: not a JSON object");

  auto version = required_text(doc, "version");
  if (!version) return version.failure();
  if (!parse_semver(*version)) return cc::fail("manifest: \"version\" is not a version number");
  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.failure();
  // The date is only type-checked, then dropped; it is not part of the offer.
  if (auto date = optional_text(doc, "pub_date"); !date) return date.failure();
  // Decided before the platform lookup, so an older or equal offer is no offer even when it has no
  // build for this platform.
  if (!is_newer(*version, running)) return std::optional<Offer>{};

  const cc::json *source = &doc;
  // A non-null "platforms" replaces the top level as the source of url and signature, so top-level
  // ones are then ignored.
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return cc::fail("manifest: \"platforms\" is not an object");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end() || !entry->is_object())
      return cc::fail("manifest: no build for " + std::string(platform_key));
    source = &*entry;
  }
  auto url = required_text(*source, "url");
  if (!url) return url.failure();
  auto signature = required_text(*source, "signature");
  if (!signature) return signature.failure();
  return std::optional<Offer>{Offer{std::move(*version), std::move(*notes), std::move(*url), std::move(*signature)}};
}

}  // namespace app_update
