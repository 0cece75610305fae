// The fixed list of tools offered to assistants: names, descriptions, input schemas and hints.
#pragma once

#include "mcp/app.h"

#include <string>
#include <vector>

namespace mcp {

// One tool descriptor: {"annotations", "description", "inputSchema", "name"}.
json tool(const std::string &name, const std::string &description, json properties,
          const std::vector<std::string> &required, bool read_only, bool destructive);

// The 16 descriptors in catalogue order, built anew on every call.
json tools();

// Whether `name` is one of the catalogue's tools.
bool is_tool(const std::string &name);

}  // namespace mcp
