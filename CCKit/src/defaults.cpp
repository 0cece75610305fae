/*
 * Keeps string values in user-defaults.json in the configuration folder. Every get, set and remove
 * takes file_lock, reloads the whole file and, when it changes something, writes it all back
 * through store. A missing, unreadable or non-object file reads as an empty object, so the next
 * write replaces a damaged file.
 */
#include "defaults.h"

#include "app_folders.h"

#include "request.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cck::defaults {

namespace {

std::mutex file_lock;  // one writer at a time inside this process

std::optional<std::string> file_path() {
  const auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir + "/user-defaults.json";
}

cc::json load() {
  const auto path = file_path();
  if (!path) return cc::json::object();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return cc::json::object();
  std::stringstream text;
  text << in.rdbuf();
  cc::json parsed = cc::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : cc::json::object();
}

// Creates each prefix that ends before a '/' and then the full path, with mode 0700, and accepts
// folders that already exist. Starting at 1 skips the root: "/a/b" makes "/a", then "/a/b".
bool make_dirs(const std::string &path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool store(const cc::json &values) {
  const auto dir = config_dir();
  if (!dir || !make_dirs(*dir)) return false;
  const std::string target = *dir + "/user-defaults.json";
  // The process id keeps two processes' temporary files apart, and the rename swaps the whole file
  // in at once.
  const std::string temp = target + ".tmp." + std::to_string(::getpid());
  const std::string text = values.dump(2, ' ', false, cc::json::error_handler_t::replace);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Each step still runs after an earlier failure, so the descriptor is always closed.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

cc::Result<std::string> config_dir() { return cc::app_config_dir(); }

std::optional<std::string> get_string(const std::string &key) {
  std::lock_guard<std::mutex> guard(file_lock);
  return string_key(load(), key.c_str());
}

bool set_string(const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> guard(file_lock);
  cc::json values = load();
  values[key] = value;
  return store(values);
}

bool remove(const std::string &key) {
  std::lock_guard<std::mutex> guard(file_lock);
  cc::json values = load();
  // erase answers 0 for an absent key; nothing changes, so nothing is written and the call
  // succeeds.
  if (values.erase(key) == 0) return true;
  return store(values);
}

}  // namespace cck::defaults
