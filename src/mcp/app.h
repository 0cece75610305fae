// What the assistant server reaches of the running application: events to the page, the version and the folders.
// The shell builds one from its own handle; the first one given to `set_app` stays for the whole run (`APP`).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mcp {

// Free-form JSON of this server (answers, errors, the "mcp-call" payload, tool descriptors, the connection file):
// nlohmann's plain object keeps its keys in ascending byte order, which is the order peers are promised.
using json = nlohmann::json;

struct App {
  std::function<void(const std::string &event, const json &payload)> emit;
  std::string version;
  std::function<std::optional<std::string>()> config_dir;
  std::function<std::optional<std::string>()> data_dir;
};

// Stores the handle unless one is stored already.
void set_app(const App &app);
// The stored handle; null until `set_app`.
std::shared_ptr<const App> app();

}  // namespace mcp
