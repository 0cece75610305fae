#include "mcp/app.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace mcp {
namespace {

// `APP`: set once, read by every relayed call.
std::mutex APP_LOCK;
std::shared_ptr<const App> APP;

}  // namespace

void set_app(const App &app) {
  std::lock_guard guard(APP_LOCK);
  if (!APP) APP = std::make_shared<const App>(app);
}

std::shared_ptr<const App> app() {
  std::lock_guard guard(APP_LOCK);
  return APP;
}

cc::json ascending_keys(const cc::json &value) {
  if (value.is_array()) {
    cc::json out = cc::json::array();
    for (const auto &item : value) out.push_back(ascending_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const cc::json::object_t::value_type *> members;
  for (const auto &member : value.get_ref<const cc::json::object_t &>()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto *a, const auto *b) { return a->first < b->first; });
  // Appended straight to the object's storage: its keys are distinct already, and a look-up per key would cost
  // n² steps for an object of n keys.
  cc::json out = cc::json::object();
  auto &sorted = out.get_ref<cc::json::object_t &>();
  sorted.reserve(members.size());
  for (const auto *member : members) sorted.emplace_back(member->first, ascending_keys(member->second));
  return out;
}

}  // namespace mcp
