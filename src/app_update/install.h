// Installation of a verified update: an install is a folder holding "versions/<version>/…" and the link
// "current" to the version that starts next. A new version is unpacked into a fresh temporary folder beside the
// others, renamed to its versioned name, and "current" is swapped to it with one rename(); the running version's
// folder is never touched. Errors are the updater's own texts.
#pragma once

#include "result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app_update {

// Where a version folder holds the program; a new version without it (executable) is never switched to.
inline constexpr const char *kProgramPath = "bin/corvocast";

// The install that holds `exe` (a real path): the folder whose "versions/<name>" contains it and which has a
// "current" link; empty when the program does not run from such an install (a build tree, a distribution
// package).
std::string find_install_root(const std::string &exe);

// Whether `root` is an install (see above) that this user can write.
bool install_writable(const std::string &root);

// Unpacks a gzip-compressed tar archive into the folder `dir_fd`, which must be empty. Only folders, regular
// files and links that stay inside are allowed; an entry with "..", an absolute path, a link that leads out of the
// folder (by its text or through the archive's other links), a path through a link, another kind of file, or more
// than `max_bytes` unpacked (apparent sizes: a sparse member counts in full) is refused. Files are flushed.
cc::Status extract_archive(std::string_view archive, int dir_fd, size_t max_bytes);

// The version folder "current" names ("1.5.0" for "versions/1.5.0"); none when it names no such folder.
std::optional<std::string> installed_version(const std::string &root);

// Unless another process holds the install's lock: removes what killed or quit updates left (".incoming-*" in
// versions/, ".current-*" links) and every version folder except the one "current" names, the running one
// (`running`) and the newest one older than the one "current" names (the previous version).
void tidy_install(const std::string &root, const std::string &running);

// Removes the folder an update of this process is unpacking into, if any; for the program's exit, so that quitting
// during an update leaves nothing behind.
void discard_unpacking();

// Unpacks `archive` as version `version` of the install at `root`, checks that it holds the program, and points
// "current" at it. Answers the version's folder at once when "current" already names that version, and refuses
// when it names a newer one. On failure nothing is left behind. Waits for the install's lock.
cc::Result<std::string> install_version(std::string_view archive, const std::string &root, const std::string &version,
                                        size_t max_bytes);

}  // namespace app_update
