#include "mcp/app.h"

#include <mutex>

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

}  // namespace mcp
