/*
 * Holds, under one mutex, the paths the page may load: fixed folders, folders asked through
 * callbacks at each check, and single resolved files. admit resolves an absolute path to a regular
 * file and accepts it if it is a listed file or lies below a resolved folder with no hidden
 * component.
 */
#include "shell/media_scope.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace shell {

std::optional<std::string> real_path(const std::string &path) {
  // realpath with a null buffer allocates the result; it is freed here after being copied.
  char *resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

void MediaScope::allow_folder(const std::string &path) {
  std::lock_guard guard(lock_);
  folders_.push_back(path);
}

void MediaScope::allow_folder_of(std::function<std::optional<std::string>()> folder) {
  std::lock_guard guard(lock_);
  current_folders_.push_back(std::move(folder));
}

void MediaScope::allow_file(const std::string &path) {
  auto resolved = real_path(path);
  if (!resolved) return;
  std::lock_guard guard(lock_);
  files_.insert(*resolved);
}

std::optional<std::string> MediaScope::admit(const std::string &path) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto resolved = real_path(path);
  if (!resolved) return std::nullopt;
  struct stat info {};
  if (::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::vector<std::string> folders;
  {
    std::lock_guard guard(lock_);
    if (files_.count(*resolved)) return resolved;
    // The folders are copied under the lock and resolved after it is released, but the callbacks
    // run while it is held.
    folders = folders_;
    for (const auto &current : current_folders_)
      if (current)
        if (auto folder = current()) folders.push_back(*folder);
  }
  for (const auto &folder : folders) {
    auto root = real_path(folder);
    if (!root || resolved->size() <= root->size() + 1 || resolved->compare(0, root->size(), *root) != 0 ||
        (*resolved)[root->size()] != '/')
      continue;
    std::string rest = resolved->substr(root->size());
    // E.g. root /r and file /r/a/.b/c.wav: rest "/a/.b/c.wav" contains "/." and is refused. Listed
    // single files skip this test.
    if (rest.find("/.") != std::string::npos) continue;
    return resolved;
  }
  return std::nullopt;
}

}  // namespace shell
