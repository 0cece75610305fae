/*
 * Keeps secrets through libsecret's blocking password calls, with items found by the "service" and
 * "account" attributes under the item's schema name. Each call first passes reachable(), which
 * refuses on the thread owning the default main context and when no session bus is found. It then
 * builds the schema, calls libsecret and turns any GError into a logged failure. keyring_can_store
 * stores a probe and deletes it again.
 */
#include "secret_service.h"

#include "app_folders.h"

#include <glib.h>
#include <libsecret/secret.h>

#include <cstdio>

namespace cc {

namespace {

// The schema's name points into item.schema, so the schema must not outlive the item. The
// null-named entry ends the attribute list, and SECRET_SCHEMA_DONT_MATCH_NAME matches items by
// attributes alone.
SecretSchema schema_of(const KeyringItem &item) {
  return {item.schema.c_str(),
          SECRET_SCHEMA_DONT_MATCH_NAME,
          {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// A session bus to reach the Secret Service on: the address in the environment or the user's bus socket.
bool session_bus() {
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset.
  if (address && *address) return true;
  const auto runtime = runtime_dir();
  if (!runtime) return false;
  gchar *socket = g_build_filename(runtime->c_str(), "bus", nullptr);
  bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return present;
}

// Whether the keyring may be called from this thread and is there at all; the reason why not, logged.
Status reachable() {
  const char *reason = nullptr;
  if (g_main_context_is_owner(g_main_context_default()))
    reason = "keyring access refused on the main thread";
  else if (!session_bus())
    reason = "no session bus: the Secret Service is not available";
  if (!reason) return {};
  std::fprintf(stderr, "[keyring] %s\n", reason);
  return fail(reason);
}

// The error's message (logged) as a failure, and the error freed.
Failure failed(const char *what, GError *error, const char *otherwise) {
  // Takes ownership of error and frees it. When libsecret gave no error, `otherwise` is the
  // reason.
  std::string reason = error ? error->message : otherwise;
  if (error) g_error_free(error);
  std::fprintf(stderr, "[keyring] %s failed: %s\n", what, reason.c_str());
  return fail(reason);
}

}  // namespace

std::optional<std::string> keyring_read(const KeyringItem &item) {
  if (!reachable()) return std::nullopt;
  const SecretSchema schema = schema_of(item);
  GError *error = nullptr;
  gchar *secret = secret_password_lookup_sync(&schema, nullptr, &error, "service", item.service.c_str(), "account",
                                              item.account.c_str(), nullptr);
  // A null secret without an error means no such item, which is not logged.
  if (!secret) {
    if (error) (void)failed("read", error, "");
    return std::nullopt;
  }
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

Status keyring_store(const KeyringItem &item, const std::string &label, const std::string &secret) {
  if (auto ok = reachable(); !ok) return ok;
  const SecretSchema schema = schema_of(item);
  GError *error = nullptr;
  // Storing under the same attributes replaces the item's secret.
  const gboolean stored = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), nullptr, &error, "service",
                                                     item.service.c_str(), "account", item.account.c_str(), nullptr);
  if (!stored) return failed("write", error, "the keyring refused the item");
  // An error set despite success is still freed.
  if (error) g_error_free(error);
  return {};
}

Status keyring_delete(const KeyringItem &item) {
  if (auto ok = reachable(); !ok) return ok;
  const SecretSchema schema = schema_of(item);
  GError *error = nullptr;
  // Only the error decides failure. A clear that matched no item returns without one, so an absent
  // item is success.
  secret_password_clear_sync(&schema, nullptr, &error, "service", item.service.c_str(), "account",
                             item.account.c_str(), nullptr);
  if (error) return failed("delete", error, "");
  return {};
}

Status keyring_can_store(const KeyringItem &item) {
  // The probe goes under the item's own attributes, so it replaces any secret already kept there,
  // and a successful delete leaves no item at all.
  if (auto stored = keyring_store(item, "CorvoCast keyring check", "probe"); !stored) return stored;
  return keyring_delete(item);
}

}  // namespace cc
