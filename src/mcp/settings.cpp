/*
 * Keeps the endpoint's saved settings, its bearer token and the connection file that gives
 * assistant clients the URL and token, and turns the server on and off from them. Settings are
 * read strictly, and any bad value falls back to the defaults. Saving, storing the token and
 * writing the connection file each keep their failure in a `KeptError`, which `status` reports
 * until that step succeeds again. The token is cached in `TOKEN` after the first lookup, which
 * reads the keyring or makes and stores a new token while holding `LOOKUP`. The connection file is
 * written under a temporary name in a checked private folder, synced, then renamed into place, and
 * is removed only when it names this process or a process that has ended.
 */
#include "mcp/settings.h"

#include "core/fields.h"
#include "mcp/keyring.h"
#include "mcp/server.h"
#include "utf8.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace mcp {
namespace {

// The keyring account `token_blocking` reads; under another name the stored token would not be
// found and a new one would be made and stored.
constexpr const char *kTokenAccount = "mcp-bearer-token-v1";
constexpr const char *kConnectionFile = "corvocast.json";
// The temporary file sits in the same folder as the connection file, so `renameat` replaces the
// file there in one step.
constexpr const char *kConnectionTemp = "corvocast.tmp";

// A failure kept for the status until the same step succeeds again.
class KeptError {
 public:
  // Passing none clears the kept failure, which is how a later success hides an earlier error.
  void set(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() {
    std::lock_guard guard(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::optional<std::string> text_;
};

// `TOKEN` is empty until the first `token_blocking` or `replace_token_blocking`, then holds the
// token this run hands out.
std::mutex TOKEN_LOCK;
std::optional<std::string> TOKEN;
KeptError KEYRING_ERROR;
KeptError SAVE_ERROR;
KeptError FILE_ERROR;
// Serialises first lookups so two requests at start-up do not each make and store a token.
std::mutex LOOKUP;

// Returns a copy made under the lock, so a reader never sees the string while `keep_token` is
// assigning it.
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
  // Whether or not storing succeeds, the caller still keeps and uses the token for this run.
  const cc::Status stored = keyring_store(kTokenAccount, token);
  if (!stored)
    std::fprintf(stderr, "[mcp] the token could not be stored in the keyring: %s\n", stored.error().c_str());
  KEYRING_ERROR.set(stored ? std::nullopt
                           : std::optional<std::string>("the token could not be stored in the keyring: " +
                                                        stored.error()));
}

// Makes the missing folders of the chain; the last one with `last_mode`. The error is the system's reason.
cc::Status make_folders(const std::string &path, mode_t last_mode = 0777) {
  // Builds the path one part at a time: for "/a/b" the empty first part is skipped, "/a/" is made
  // with 0777 and "/a/b/" (5 characters against 4) counts as the last and gets `last_mode`. A
  // folder that already exists keeps its mode, and the process umask still applies to new ones.
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    partial += part + "/";
    if (part.empty()) continue;
    const bool last = partial.size() >= path.size();
    if (::mkdir(partial.c_str(), last ? last_mode : 0777) != 0 && errno != EEXIST)
      return cc::fail(partial + ": " + std::strerror(errno));
  }
  return {};
}

// The pid a connection file names; none when it cannot be read (it is opened without following a link).
std::optional<long long> connection_pid(const std::string &file) {
  // O_NONBLOCK keeps the open from waiting when something like a FIFO sits at the path; the read
  // stops once at least 64 KiB have been read.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while (text.size() < 65536 && (n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  auto value = cc::parse_json(text);
  // A file with no integer "pid" names no process, so neither withdrawing nor stale removal will
  // delete it.
  if (!value.is_object() || !value.contains("pid") || !value["pid"].is_number_integer()) return std::nullopt;
  return value["pid"].get<long long>();
}

std::optional<std::string> connection_file(const App &app) {
  auto dir = connection_dir(app);
  if (!dir) return std::nullopt;
  return *dir + "/" + kConnectionFile;
}

// The folder holds the token: it must be a real folder of ours that nobody else may write.
cc::Status private_folder(int folder, const std::string &path) {
  // The checks run on the already opened descriptor, so the folder checked is the same one
  // `openat` later writes into.
  struct stat st {};
  if (::fstat(folder, &st) != 0) return cc::fail(path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return cc::fail(path + " is not a folder");
  if (st.st_uid != ::geteuid()) return cc::fail(path + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return cc::fail(path + " may be written by other users");
  return {};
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
  // A missing or unreadable file gives the defaults.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return defaults;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return defaults;
  auto value = core::parse_strict(text.str());
  if (!value || !value->is_object()) return defaults;
  Settings settings;
  // Only these two keys are read and any others are ignored; a present value that is not a boolean
  // returns the defaults, dropping even a good key read before it.
  for (auto [key, field] : {std::pair{"enabled", &settings.enabled}, {"chatApproval", &settings.chat_approval}}) {
    if (!value->contains(key)) continue;
    const auto &v = (*value)[key];
    if (!v.is_boolean()) return defaults;
    *field = v.get<bool>();
  }
  return settings;
}

cc::Status save_settings(const App &app, const Settings &settings) {
  auto path = settings_path(app);
  cc::Status saved;
  if (!path) {
    saved = cc::fail(std::string("there is no configuration folder"));
  } else if (auto folders = make_folders(path->substr(0, path->rfind('/'))); !folders) {
    saved = folders;
  } else {
    cc::json value{{"enabled", settings.enabled}, {"chatApproval", settings.chat_approval}};
    const std::string text = value.dump(2);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    // The open's errno is taken before any write can change it; EIO stands in when no reason was
    // left.
    const int reason = out ? 0 : errno;
    out << text;
    out.close();
    if (!out) saved = cc::fail(*path + ": " + std::strerror(reason ? reason : EIO));
  }
  if (!saved) std::fprintf(stderr, "[mcp] the settings could not be saved: %s\n", saved.error().c_str());
  SAVE_ERROR.set(saved ? std::nullopt
                       : std::optional<std::string>("the setting could not be saved: " + saved.error()));
  return saved;
}

std::string random_token() {
  // Both buffers fit: 24 bytes give 48 hex digits plus the terminating NUL in `hex[49]`, and the
  // raw bytes are wiped before returning.
  if (sodium_init() < 0) std::abort();  // no random source: nothing safe to hand out
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

std::string token_blocking() {
  // The fast path skips `LOOKUP`; the second check under the lock makes every caller after the
  // first reuse the first caller's token.
  if (auto token = cached_token()) return *token;
  std::lock_guard lookup(LOOKUP);
  if (auto token = cached_token()) return *token;
  auto stored = keyring_read(kTokenAccount);
  std::string token;
  // A stored value is used only when it is at least 32 bytes and valid UTF-8 (sanitizing leaves it
  // unchanged); otherwise a new token replaces it in the keyring.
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
  // Holding `LOOKUP` stops a first lookup that is running at the same time from overwriting the
  // new token with the keyring's old one.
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

cc::Status publish_connection(const App &app, std::uint16_t port, const std::string &token) {
  auto dir = connection_dir(app);
  // With no data folder nothing is written, and success is returned without touching `FILE_ERROR`.
  if (!dir) return {};
  cc::json value{{"app", "CorvoCast"}, {"pid", static_cast<std::int64_t>(::getpid())}, {"token", token},
                 {"transport", "http"}, {"url", url_for(port)}, {"version", app.version}};
  const std::string text = value.dump();
  auto written = [&]() -> cc::Status {
    if (auto made = make_folders(*dir, 0700); !made) return made;
    // The file holds the token: opened in a folder not reached through a link, created new and private.
    int folder = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // With O_DIRECTORY and O_NOFOLLOW, a link at the path fails with ELOOP or ENOTDIR, which is
    // reported as a link.
    if (folder < 0) return cc::fail(*dir + (errno == ELOOP || errno == ENOTDIR ? " is a link, not a folder"
                                                                               : ": " + std::string(std::strerror(errno))));
    // Closes the folder descriptor on every return out of the lambda.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } close_folder{folder};
    if (auto mine = private_folder(folder, *dir); !mine) return mine;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // O_EXCL with 0600 always creates a fresh private file rather than opening an existing one; on
    // EEXIST the leftover is removed and creation is tried once more.
    int fd = ::openat(folder, kConnectionTemp, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
      ::unlinkat(folder, kConnectionTemp, 0);  // left by a run that ended mid-write
      fd = ::openat(folder, kConnectionTemp, flags, 0600);
    }
    if (fd < 0) return cc::fail(*dir + "/" + kConnectionTemp + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    const int reason = errno;
    // The fsync comes before the rename so the file that appears under the real name holds the
    // whole text; on any failure the temporary file is removed so the next publish does not meet
    // it.
    const bool complete = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::renameat(folder, kConnectionTemp, folder, kConnectionFile) != 0) {
      ::unlinkat(folder, kConnectionTemp, 0);
      return cc::fail(*dir + "/" + kConnectionFile + ": " + std::strerror(complete ? errno : reason ? reason : EIO));
    }
    return {};
  }();
  if (!written) std::fprintf(stderr, "[mcp] the connection file could not be written: %s\n", written.error().c_str());
  FILE_ERROR.set(written ? std::nullopt
                         : std::optional<std::string>("the connection file could not be written: " +
                                                      written.error()));
  return written;
}

void withdraw_connection(const App &app) {
  auto file = connection_file(app);
  // Another live instance's file names a different pid, so it stays.
  if (file && connection_pid(*file) == static_cast<long long>(::getpid())) ::unlink(file->c_str());
}

void remove_stale_connection(const App &app) {
  auto file = connection_file(app);
  if (!file) return;
  auto pid = connection_pid(*file);
  // A pid of zero or less is skipped, since kill treats those as process groups; this process's
  // own file is never called stale.
  if (!pid || *pid <= 0 || *pid == static_cast<long long>(::getpid())) return;
  // Only ESRCH, meaning no such process, removes the file; EPERM means the process is alive under
  // another user, so the file stays.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) ::unlink(file->c_str());
}

void withdraw_at_exit(const App &app) {
  // A running port stands for "this process serves", which is when it may own the file.
  if (running_port()) withdraw_connection(app);
}

void start(const App &app) {
  // The stale file is cleared before any server is spawned, and a server is spawned only when the
  // saved settings have it enabled.
  set_app(app);
  remove_stale_connection(app);
  if (load_settings(app).enabled) spawn_server(app);
}

std::optional<std::string> helper_path() { return std::nullopt; }

cc::json status(const App &app) {
  Settings settings = load_settings(app);
  auto port = running_port();
  auto error = last_error();
  // A failed start comes first; each kept error fills in only while no error has been found yet.
  for (KeptError *kept : {&SAVE_ERROR, &FILE_ERROR, &KEYRING_ERROR})
    if (!error) error = kept->get();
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
  // The header is given only while serving; `token_blocking` may read the keyring on first use.
  out["header"] = port ? cc::json("Authorization: Bearer " + token_blocking()) : cc::json(nullptr);
  return out;
}

cc::json set_enabled(const App &app, bool on) {
  // Reloading keeps the saved chat approval as it is; the result of the save matters only when
  // turning on.
  const cc::Status saved = save_settings(app, Settings{on, load_settings(app).chat_approval});
  if (!on) {
    // Turning off stops the server even when the save failed.
    stop_server(app);
    return status(app);
  }
  if (!saved) return status(app);
  // The old server lets go of the port before the new one binds, and an old error does not end the wait.
  stop_server(app);
  clear_last_error();
  spawn_server(app);
  // Polls every 50 ms up to 20 times, about one second in all; if neither a port nor an error
  // appears by then, the status shows the server as not running with no error.
  for (int i = 0; i < 20; ++i) {
    if (running_port() || last_error()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status(app);
}

cc::json set_chat_approval(const App &app, bool on) {
  // The result is not returned; a failure reaches the status through `SAVE_ERROR`.
  [[maybe_unused]] const cc::Status saved = save_settings(app, Settings{load_settings(app).enabled, on});
  return status(app);
}

cc::json new_token(const App &app) {
  std::string token = replace_token_blocking();
  // A failure is kept for the status.
  if (auto port = running_port()) {
    [[maybe_unused]] const cc::Status written = publish_connection(app, *port, token);
  }
  return status(app);
}

}  // namespace mcp
