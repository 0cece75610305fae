// Installation of a verified update: an install is a folder holding "versions/<version>/…" and the link
// "current" to the version that starts next. A new version is unpacked into a fresh temporary folder beside the
// others, renamed to its versioned name, and "current" is swapped to it with one rename(); the running version's
// folder is never touched. Errors are the updater's own texts.
#pragma once

#include "result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace app_update {

// The install that holds `exe` (a real path): the folder whose "versions/<name>" contains it and which has a
// "current" link; empty when the program does not run from such an install (a build tree, a distribution
// package).
std::string find_install_root(const std::string &exe);

// Whether `root` is an install (see above) that this user can write.
bool install_writable(const std::string &root);

// Unpacks a gzip-compressed tar archive into the folder `dir_fd`, which must be empty. Only folders, regular
// files and links that stay inside are allowed; an entry with "..", an absolute path, a link out of the folder,
// a path through a link, another kind of file, or more than `max_bytes` unpacked is refused.
cc::Status extract_archive(std::string_view archive, int dir_fd, size_t max_bytes);

// Unpacks `archive` as version `version` of the install at `root` and points "current" at it. On failure
// nothing is left behind. Answers the new version's folder.
cc::Result<std::string> install_version(std::string_view archive, const std::string &root, const std::string &version,
                                        size_t max_bytes);

}  // namespace app_update
