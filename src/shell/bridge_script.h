#pragma once

namespace shell {

// The document-start script that defines window.__corvo.
const char *bridge_script();

}  // namespace shell
