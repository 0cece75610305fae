// The chosen save folder. Linux has no security-scoped bookmarks: the "bookmark" is the real path of an existing
// folder, and resolving it means finding that folder still there.
#include "savedir.h"

#include "bundle_id.h"
#include "defaults.h"
#include "request.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

const std::string kBookmarkKey = CC_BUNDLE_ID ".saveDirBookmark";
const std::string kPlainKey = kBookmarkKey + ".plain";

// The bookmark of a folder: its real path, or nothing when it is not an existing folder.
std::optional<std::string> make_bookmark(const std::string &path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  struct stat info {};
  if (::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

namespace cck::savedir {

cc::json set(const cc::json &request) {
  const auto path = string_key(request, "path");
  if (!path) return {{"error", "no path"}};
  // Without a configuration folder (no absolute XDG_CONFIG_HOME or HOME) nothing can be kept: that is said, never
  // answered as stored.
  const cc::json unstored = {{"error", "the save folder cannot be stored"}};
  if (const auto bookmark = make_bookmark(*path)) {
    if (!defaults::set_string(kBookmarkKey, *bookmark)) return unstored;
    return {{"ok", true}};
  }
  if (!defaults::set_string(kPlainKey, *path)) return unstored;
  // An older bookmark would otherwise win over the folder just chosen.
  defaults::remove(kBookmarkKey);
  return {{"ok", true}, {"plain", true}};
}

cc::json get() {
  if (const auto stored = defaults::get_string(kBookmarkKey)) {
    if (const auto resolved = make_bookmark(*stored)) {
      // Stale: the stored path now leads elsewhere through a link; keep the folder it resolves to.
      if (*resolved != *stored) defaults::set_string(kBookmarkKey, *resolved);
      return {{"path", *resolved}};
    }
  }
  if (const auto plain = defaults::get_string(kPlainKey)) return {{"path", *plain}};
  return cc::json::object();
}

void clear() {
  defaults::remove(kBookmarkKey);
  defaults::remove(kPlainKey);
}

}  // namespace cck::savedir
