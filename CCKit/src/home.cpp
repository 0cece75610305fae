/*
 * Finds the real user's home folder from the user database entry for getuid(), falling back to
 * cc::home_dir when that entry gives none.
 */
#include "home.h"

#include "app_folders.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace cck {

namespace {

std::string database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  // An empty answer, whether from a lookup error or a missing entry, makes real_home fall back.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  if (!found->pw_dir || !*found->pw_dir) return {};
  return found->pw_dir;
}

}  // namespace

std::string real_home() {
  std::string db = database_home();
  if (!db.empty()) return db;
  const auto home = cc::home_dir();
  return home ? *home : std::string();
}

}  // namespace cck
