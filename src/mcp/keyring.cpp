/*
 * Reads and stores one secret per account name through the keyring helpers; every item shares the
 * bundle-derived fields and differs only in its account.
 */
#include "mcp/keyring.h"

#include "bundle_id.h"
#include "secret_service.h"

namespace mcp {
namespace {

cc::KeyringItem item(const std::string &account) { return {CC_BUNDLE_ID ".Password", CC_BUNDLE_ID, account}; }

}  // namespace

std::optional<std::string> keyring_read(const std::string &account) { return cc::keyring_read(item(account)); }

cc::Status keyring_store(const std::string &account, const std::string &secret) {
  return cc::keyring_store(item(account), "CorvoCast " + account, secret);
}

}  // namespace mcp
