// What the assistant server reaches of the running application: events to the page, the version and the folders.
// The shell builds one from its own handle; the first one given to `set_app` stays for the whole run (`APP`).
#pragma once

#include "json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mcp {

struct App {
  std::function<void(const std::string &event, const cc::json &payload)> emit;
  std::string version;
  std::function<std::optional<std::string>()> config_dir;
  std::function<std::optional<std::string>()> data_dir;
};

// Stores the handle unless one is stored already.
void set_app(const App &app);
// The stored handle; null until `set_app`.
std::shared_ptr<const App> app();

// Free-form JSON of this server (answers, errors, the "mcp-call" payload, the text of a page's answer) goes out with
// the keys of every object in ascending byte order, the order peers are promised, whatever order it was built or
// received in. Records with fixed fields (the status record, the measurement) keep their field order instead.
cc::json ascending_keys(const cc::json &value);

}  // namespace mcp
