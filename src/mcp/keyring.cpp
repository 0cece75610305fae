#include "mcp/keyring.h"

#include "bundle_id.h"

#include <libsecret/secret.h>

namespace mcp {
namespace {

const char *const kService = CC_BUNDLE_ID;

const SecretSchema kSchema = {CC_BUNDLE_ID ".Password",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

std::optional<std::string> keyring_read(const std::string &account) {
  GError *error = nullptr;
  gchar *secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", kService, "account",
                                              account.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

cc::Status keyring_store(const std::string &account, const std::string &secret) {
  GError *error = nullptr;
  std::string label = "CorvoCast " + account;
  gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &error, "service", kService, "account", account.c_str(),
                                               nullptr);
  const std::string reason = stored ? "" : error ? error->message : "the keyring refused the item";
  if (error) g_error_free(error);
  if (!stored) return cc::fail(reason);
  return {};
}

}  // namespace mcp
