// The chosen save folder, kept in the library's defaults: the replies of the boundary's save-folder functions.
#pragma once

#include "json.h"

namespace cck::savedir {

// {"path"} in; {"ok":true} for an existing folder, {"ok":true,"plain":true} for any other path, {"error":"no path"}.
cc::json set(const cc::json &request);
// {"path": the folder} or {}.
cc::json get();
void clear();

}  // namespace cck::savedir
