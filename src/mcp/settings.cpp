#include "mcp/settings.h"

#include "core/fields.h"
#include "mcp/keyring.h"
#include "mcp/server.h"
#include "utf8.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace mcp {
namespace {

constexpr const char *kTokenAccount = "mcp-bearer-token-v1";
constexpr const char *kConnectionFile = "corvocast.json";
constexpr const char *kConnectionTemp = "corvocast.tmp";

std::mutex TOKEN_LOCK;
std::optional<std::string> TOKEN;
std::mutex KEYRING_ERROR_LOCK;
std::optional<std::string> KEYRING_ERROR;
// Serialises first lookups so two requests at start-up do not each make and store a token.
std::mutex LOOKUP;

std::optional<std::string> cached_token() {
  std::lock_guard guard(TOKEN_LOCK);
  return TOKEN;
}

void keep_token(const std::string &token) {
  std::lock_guard guard(TOKEN_LOCK);
  TOKEN = token;
}

// Stores the token; a failure is kept for the status and logged (without the token), so a keyring that keeps
// refusing is seen rather than silently handing out a new token every run.
void store_token(const std::string &token) {
  const cc::Status stored = keyring_store(kTokenAccount, token);
  if (!stored)
    std::fprintf(stderr, "[mcp] the token could not be stored in the keyring: %s\n", stored.error().c_str());
  std::lock_guard guard(KEYRING_ERROR_LOCK);
  if (stored) KEYRING_ERROR.reset();
  else KEYRING_ERROR = "the token could not be stored in the keyring: " + stored.error();
}

std::optional<std::string> keyring_error() {
  std::lock_guard guard(KEYRING_ERROR_LOCK);
  return KEYRING_ERROR;
}

bool make_folders(const std::string &path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    partial += part + "/";
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

}  // namespace

std::optional<std::string> settings_path(const App &app) {
  auto dir = app.config_dir ? app.config_dir() : std::nullopt;
  if (!dir) return std::nullopt;
  return *dir + "/mcp-settings.json";
}

Settings load_settings(const App &app) {
  Settings defaults;
  auto path = settings_path(app);
  if (!path) return defaults;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return defaults;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return defaults;
  auto value = core::parse_strict(text.str());
  if (!value || !value->is_object()) return defaults;
  Settings settings;
  for (auto [key, field] : {std::pair{"enabled", &settings.enabled}, {"chatApproval", &settings.chat_approval}}) {
    if (!value->contains(key)) continue;
    const auto &v = (*value)[key];
    if (!v.is_boolean()) return defaults;
    *field = v.get<bool>();
  }
  return settings;
}

void save_settings(const App &app, const Settings &settings) {
  auto path = settings_path(app);
  if (!path) return;
  make_folders(path->substr(0, path->rfind('/')));
  cc::json value{{"enabled", settings.enabled}, {"chatApproval", settings.chat_approval}};
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << value.dump(2);
}

std::string random_token() {
  if (sodium_init() < 0) std::abort();  // no random source: nothing safe to hand out
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

std::string token_blocking() {
  if (auto token = cached_token()) return *token;
  std::lock_guard lookup(LOOKUP);
  if (auto token = cached_token()) return *token;
  auto stored = keyring_read(kTokenAccount);
  std::string token;
  if (stored && stored->size() >= 32 && cc::utf8_sanitize(*stored) == *stored) {
    token = *stored;
  } else {
    token = random_token();
    store_token(token);
  }
  keep_token(token);
  return token;
}

std::string replace_token_blocking() {
  std::lock_guard lookup(LOOKUP);
  std::string token = random_token();
  store_token(token);
  keep_token(token);
  return token;
}

std::optional<std::string> connection_dir(const App &app) {
  // No shared app-group container exists on this platform: the data folder's own "mcp" folder.
  auto dir = app.data_dir ? app.data_dir() : std::nullopt;
  if (!dir) return std::nullopt;
  return *dir + "/mcp";
}

void publish_connection(const App &app, std::uint16_t port, const std::string &token) {
  auto dir = connection_dir(app);
  if (!dir) return;
  make_folders(*dir);
  cc::json value{{"app", "CorvoCast"}, {"pid", static_cast<std::int64_t>(::getpid())}, {"token", token},
                 {"transport", "http"}, {"url", url_for(port)}, {"version", app.version}};
  const std::string text = value.dump();
  // The file holds the token: opened in a folder not reached through a link, created new and private.
  int folder = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, kConnectionTemp, flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(folder, kConnectionTemp, 0);  // left by a run that ended mid-write
    fd = ::openat(folder, kConnectionTemp, flags, 0600);
  }
  if (fd < 0) {
    ::close(folder);
    return;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  bool complete = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (complete) ::renameat(folder, kConnectionTemp, folder, kConnectionFile);
  ::close(folder);
}

void withdraw_connection(const App &app) {
  auto dir = connection_dir(app);
  if (dir) ::unlink((*dir + "/" + kConnectionFile).c_str());
}

void withdraw_at_exit(const App &app) {
  if (running_port()) withdraw_connection(app);
}

void start(const App &app) {
  set_app(app);
  if (load_settings(app).enabled) spawn_server(app);
}

std::optional<std::string> helper_path() { return std::nullopt; }

cc::json status(const App &app) {
  Settings settings = load_settings(app);
  auto port = running_port();
  auto error = last_error();
  if (!error) error = keyring_error();
  auto helper = helper_path();
  cc::json out;
  out["enabled"] = settings.enabled;
  out["chatApproval"] = settings.chat_approval;
  out["running"] = port.has_value();
  out["url"] = port ? cc::json(url_for(*port)) : cc::json(nullptr);
  out["error"] = error ? cc::json(*error) : cc::json(nullptr);
  out["helper"] = helper ? cc::json(cc::utf8_sanitize(*helper)) : cc::json(nullptr);
  out["claudeCommand"] =
      helper ? cc::json("claude mcp add --scope user corvocast -- \"" + cc::utf8_sanitize(*helper) + "\" mcp")
             : cc::json(nullptr);
  out["canInstall"] = helper.has_value();
  return out;
}

cc::json set_enabled(const App &app, bool on) {
  save_settings(app, Settings{on, load_settings(app).chat_approval});
  if (!on) {
    stop_server(app);
    return status(app);
  }
  // The old server lets go of the port before the new one binds, and an old error does not end the wait.
  stop_server(app);
  clear_last_error();
  spawn_server(app);
  for (int i = 0; i < 20; ++i) {
    if (running_port() || last_error()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status(app);
}

cc::json set_chat_approval(const App &app, bool on) {
  save_settings(app, Settings{load_settings(app).enabled, on});
  return status(app);
}

cc::json new_token(const App &app) {
  std::string token = replace_token_blocking();
  if (auto port = running_port()) publish_connection(app, *port, token);
  return status(app);
}

}  // namespace mcp
