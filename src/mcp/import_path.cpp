/*
 * Decides whether an assistant's path may be opened for import: textual checks come first, then
 * the path and the home folder are resolved by the system and compared part by part, and last the
 * target's type and size are read.
 */
#include "mcp/import_path.h"

#include "app_folders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mcp {
namespace {

// Empty parts are dropped: "//a//b/" gives ["a", "b"], and "/" gives none.
std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<std::string> real_path(const std::string &path) {
  // realpath allocates its result with malloc, so the pointer is released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::string home_folder() {
  if (auto home = cc::home_dir()) return *home;
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

cc::Status check_import(const std::string &path, const std::string &home) {
  if (path.find('\0') != std::string::npos) return cc::fail(kNulInPath);
  if (path.empty() || path[0] != '/' || home.empty()) return cc::fail(kOutsideHome);
  for (const auto &part : components(path))
    if (part == "..") return cc::fail(kOutsideHome);
  auto real_home = real_path(home);
  if (!real_home) return cc::fail(kOutsideHome);
  auto real = real_path(path);
  // A missing file, or a non-folder along the way, counts as absent; any other failure, such as a
  // loop of links, is refused as outside.
  if (!real) return cc::fail(errno == ENOENT || errno == ENOTDIR ? kNoSuchFile : kOutsideHome);
  const auto inside = components(*real), base = components(*real_home);
  // Equal length means the path resolved to the home folder itself, which is refused.
  if (inside.size() <= base.size()) return cc::fail(kOutsideHome);
  for (std::size_t i = 0; i < base.size(); ++i)
    if (inside[i] != base[i]) return cc::fail(kOutsideHome);
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return cc::fail(kNoSuchFile);
  if (!S_ISREG(st.st_mode)) return cc::fail(kNotAFile);
  if (st.st_size == 0) return cc::fail(kEmptyFile);
  return {};
}

}  // namespace mcp
