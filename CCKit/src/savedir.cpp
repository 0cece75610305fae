// The chosen save folder. Linux has no security-scoped bookmarks: the "bookmark" is the real path of an existing
// folder, and resolving it means finding that folder still there.
#include "bundle_id.h"
#include "cckit.h"
#include "defaults.h"
#include "home.h"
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

extern "C" {

char *cck_savedir_set(const char *json_text) {
  const auto path = cck::string_key(cck::read_request(json_text), "path");
  if (!path) return cck::make_reply_text("{\"error\":\"no path\"}");
  if (const auto bookmark = make_bookmark(*path)) {
    cck::defaults::set_string(kBookmarkKey, *bookmark);
    return cck::make_reply_text("{\"ok\":true}");
  }
  cck::defaults::set_string(kPlainKey, *path);
  // An older bookmark would otherwise win over the folder just chosen.
  cck::defaults::remove(kBookmarkKey);
  return cck::make_reply_text("{\"ok\":true,\"plain\":true}");
}

char *cck_savedir_get(void) {
  if (const auto stored = cck::defaults::get_string(kBookmarkKey)) {
    if (const auto resolved = make_bookmark(*stored)) {
      // Stale: the stored path now leads elsewhere through a link; keep the folder it resolves to.
      if (*resolved != *stored) cck::defaults::set_string(kBookmarkKey, *resolved);
      return cck::make_reply({{"path", *resolved}});
    }
  }
  if (const auto plain = cck::defaults::get_string(kPlainKey)) return cck::make_reply({{"path", *plain}});
  return cck::make_reply_text("{}");
}

void cck_savedir_clear(void) {
  cck::defaults::remove(kBookmarkKey);
  cck::defaults::remove(kPlainKey);
}

char *cck_real_home(void) { return cck::make_reply({{"home", cck::real_home()}}); }

}  // extern "C"
