// Which local files the page may load through the media server: files inside the allowed folders (recordings,
// save folder) and single files the user picked, dropped or opened. Paths are compared after resolving links, and
// inside an allowed folder no component may start with "." (no hidden files or folders reached through it).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell {

class MediaScope {
 public:
  void allow_folder(const std::string &path);  // resolved when checked, so it may not exist yet
  // A folder that may change while the program runs (the save folder): asked afresh at every check.
  void allow_folder_of(std::function<std::optional<std::string>()> folder);
  void allow_file(const std::string &path);
  // The resolved path of a regular file the page may load, or nullopt.
  std::optional<std::string> admit(const std::string &path) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> folders_;
  std::vector<std::function<std::optional<std::string>()>> current_folders_;
  std::set<std::string> files_;  // resolved
};

// The real path of an existing file, or nullopt.
std::optional<std::string> real_path(const std::string &path);

}  // namespace shell
