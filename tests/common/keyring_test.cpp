// The one Secret Service wrapper, in a private keyring: items of each module's shape are kept apart by schema,
// service and account; a write replaces the secret; and the guards hold for every item: never from the thread
// that owns the default main context, and without a session bus the keyring is absent (no bus is started).
#include "secret_service.h"

#include "bundle_id.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace {

// The online account's item and the assistant token's item, side by side.
const cc::KeyringItem kItems[] = {
    {CC_BUNDLE_ID ".HubAccount", "app.corvo.test", "corvo-hub-account-v1"},
    {CC_BUNDLE_ID ".Password", CC_BUNDLE_ID, "mcp-bearer-token-v1"},
    {CC_BUNDLE_ID ".Password", CC_BUNDLE_ID, "another-account"},
};

TEST(Keyring, ItemsAreKeptApartAndReplaced) {
  for (const auto &item : kItems) {
    SCOPED_TRACE(item.schema + " " + item.account);
    const auto stored = cc::keyring_store(item, "CorvoCast test", "first " + item.account);
    ASSERT_TRUE(stored) << stored.error();
  }
  for (const auto &item : kItems) {
    SCOPED_TRACE(item.schema + " " + item.account);
    EXPECT_EQ(cc::keyring_read(item), "first " + item.account);
    ASSERT_TRUE(cc::keyring_store(item, "CorvoCast test", "second " + item.account));
    EXPECT_EQ(cc::keyring_read(item), "second " + item.account);
    ASSERT_TRUE(cc::keyring_delete(item));
    EXPECT_EQ(cc::keyring_read(item), std::nullopt);
    EXPECT_TRUE(cc::keyring_delete(item));  // no item is no failure
  }
}

TEST(Keyring, NeverFromTheMainLoopThread) {
  for (const auto &item : kItems) {
    SCOPED_TRACE(item.schema + " " + item.account);
    ASSERT_TRUE(cc::keyring_store(item, "CorvoCast test", "kept"));
    // Here the test thread plays the window's main thread.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cc::keyring_read(item), std::nullopt);
    EXPECT_FALSE(cc::keyring_store(item, "CorvoCast test", "changed"));
    EXPECT_FALSE(cc::keyring_delete(item));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("main thread"), std::string::npos);
    g_main_context_release(g_main_context_default());
    auto elsewhere = std::async(std::launch::async, [&item] { return cc::keyring_read(item); }).get();
    EXPECT_EQ(elsewhere, "kept");
    EXPECT_TRUE(cc::keyring_delete(item));
  }
}

TEST(Keyring, WithoutASessionBusTheKeyringIsAbsent) {
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string empty = runtime + "/no-bus-here";
  std::filesystem::create_directories(empty);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
  ::setenv("DISPLAY", ":987", 1);  // an X11 autolaunch would be tried here
  for (const auto &item : kItems) {
    SCOPED_TRACE(item.schema + " " + item.account);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cc::keyring_store(item, "CorvoCast test", "x").error(),
              "no session bus: the Secret Service is not available");
    EXPECT_EQ(cc::keyring_read(item), std::nullopt);
    testing::internal::GetCapturedStderr();
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::unsetenv("DISPLAY");
}

}  // namespace
