// The stored sign-in and the keyring's refusals: a locked collection makes writes fail with "chErr.keychain"
// (also at the end of a sign-in), and the thread that owns the default main context never calls the keyring.
#include "corvohub/config.h"
#include "corvohub/login.h"
#include "corvohub/store.h"
#include "tests/corvohub/standin.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <future>

namespace {

using namespace corvohub;

Stored record_with(const std::string &refresh) {
  Stored r;
  r.client_id = kClientId;
  r.access_token = "at";
  r.refresh_token = refresh;
  r.expires_at = now_secs() + 3600;
  return r;
}

TEST(Keyring, NeverFromTheMainLoopThread) {
  ASSERT_TRUE(stored_write(record_with("rt-1")));
  ASSERT_TRUE(stored_read());
  // Here the test thread plays the window's main thread.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(stored_read());
  EXPECT_EQ(stored_write(record_with("rt-2")).error(), "chErr.keychain");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("main thread"), std::string::npos);
  g_main_context_release(g_main_context_default());
  // From any other thread the record is there, unchanged.
  auto elsewhere = std::async(std::launch::async, [] { return stored_read(); }).get();
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->refresh_token, "rt-1");
  stored_delete();
}

TEST(Keyring, ALockedCollectionRefusesTheSignIn) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  Config c;
  c.api_host = service.origin();
  c.keychain_service = "app.corvo.corvocast";
  c.ca_file = service.ca();
  set_config(c);

  GError *error = nullptr;
  SecretService *secrets = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(secrets) << (error ? error->message : "");
  SecretCollection *collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "");
  GList *objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(secrets, objects, nullptr, nullptr, &error), 1)
      << (error ? error->message : "");
  g_list_free(objects);

  testing::internal::CaptureStderr();
  EXPECT_EQ(stored_write(record_with("rt")).error(), "chErr.keychain");
  // The sign-in finds it before the browser opens: the service is asked nothing and issues no tokens.
  bool opened = false;
  auto result = login([&opened](const std::string &) { return opened = true; });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.error(), "chErr.keychain");
  EXPECT_FALSE(opened);
  EXPECT_TRUE(service.log().empty());
  g_object_unref(collection);
  g_object_unref(secrets);
}

}  // namespace
