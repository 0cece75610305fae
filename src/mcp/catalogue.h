// The fixed list of tools offered to assistants: names, descriptions, input schemas and hints.
#pragma once

#include "mcp/app.h"

#include <string>
#include <vector>

namespace mcp {

// One tool descriptor: {"annotations", "description", "inputSchema", "name"}.
cc::json tool(const std::string &name, const std::string &description, cc::json properties,
              const std::vector<std::string> &required, bool read_only, bool destructive);

// The 16 descriptors in catalogue order, keys ascending, built anew on every call.
cc::json tools();

// Whether `name` is one of the catalogue's tools.
bool is_tool(const std::string &name);

}  // namespace mcp
