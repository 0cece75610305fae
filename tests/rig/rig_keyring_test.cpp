// The keyring session of the rig stores and returns secrets through libsecret, as the application does.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace {

// The two string attributes are what the store, lookup and clear calls below match on, and
// SECRET_SCHEMA_DONT_MATCH_NAME lets a lookup ignore the schema name. The entry with a null name
// ends the attribute list, and the trailing zero and nulls fill the struct's remaining fields.
const SecretSchema kSchema = {"app.corvo.corvocast.test",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(KeyringRig, StoresAndReadsBackASecret) {
  GError *error = nullptr;
  // The attribute pairs after the error pointer are varargs and must end with nullptr. If the
  // store fails, the GError message is printed with the failed assertion.
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "rig test", "s3cret-value", nullptr,
                                         &error, "service", "app.corvo.corvocast", "account", "rig-test", nullptr))
      << (error ? error->message : "");
  // Lookup uses the same service and account pair as the store. A null result means either no
  // match or an error, so the message is printed when there is one.
  gchar *read = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "app.corvo.corvocast", "account",
                                            "rig-test", nullptr);
  ASSERT_NE(read, nullptr) << (error ? error->message : "");
  EXPECT_STREQ(read, "s3cret-value");
  // The string from a lookup is freed with secret_password_free rather than g_free, as libsecret
  // requires for secrets.
  secret_password_free(read);

  // Clearing and then looking up again checks that the item is really gone, and it leaves no test
  // entry behind for the next run.
  EXPECT_TRUE(secret_password_clear_sync(&kSchema, nullptr, &error, "service", "app.corvo.corvocast", "account",
                                         "rig-test", nullptr));
  EXPECT_EQ(secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "app.corvo.corvocast", "account",
                                        "rig-test", nullptr),
            nullptr);
}

}  // namespace
