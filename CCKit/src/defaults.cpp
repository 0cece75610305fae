#include "defaults.h"

#include "app_folders.h"
#include "bundle_id.h"

#include "home.h"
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

std::string file_path() { return config_dir() + "/user-defaults.json"; }

cc::json load() {
  std::ifstream in(file_path(), std::ios::binary);
  if (!in) return cc::json::object();
  std::stringstream text;
  text << in.rdbuf();
  cc::json parsed = cc::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : cc::json::object();
}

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
  if (!make_dirs(config_dir())) return false;
  const std::string target = file_path();
  const std::string temp = target + ".tmp." + std::to_string(::getpid());
  const std::string text = values.dump(2, ' ', false, cc::json::error_handler_t::replace);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string config_dir() {
  if (auto dir = cc::app_config_dir()) return *dir;
  // Without an absolute HOME the defaults still live in the account's own home, never in a shared folder.
  return process_home() + "/.config/" CC_BUNDLE_ID;
}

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
  if (values.erase(key) == 0) return true;
  return store(values);
}

}  // namespace cck::defaults
