/*
 * Works out where takes are saved and reports what the recordings folder holds. The save folder is
 * a stored choice when that folder can be created. Otherwise it is a CorvoCast folder inside the
 * XDG documents folder or inside home/Documents. set_save_dir stores a folder only after
 * ensure_dir has proved it writable. recording_backups walks the recordings folder, skips the
 * files of the take in progress, and sorts each regular file into deletable or kept using the
 * recovery markers of takes.cpp. storage_info, clear_recording_backups and discard_recording build
 * on that scan.
 */
#include "recorder/storage.h"

#include "recorder/takes.h"
#include "cckit_client/cckit_client.h"
#include "app_folders.h"
#include "utf8.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace fs = std::filesystem;

namespace {

// Succeeds only when the path names a directory afterwards: an existing directory passes, and the
// is_directory check catches any other outcome.
bool make_folder(const std::string &path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(path, ec);
  return !ec && fs::is_directory(path, ec);
}

std::optional<std::string> env_text(const char *name) {
  const char *v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::string text = v;
  // A value that sanitizing would alter counts as unset, so only text that comes through unchanged
  // is returned.
  if (cc::utf8_sanitize(text) != text) return std::nullopt;
  return text;
}

// The documents folder from the user's XDG user-dirs file, when it names one other than the home folder.
std::optional<std::string> xdg_documents(const std::string &home) {
  const auto config = cc::config_home();
  const std::string file = (config ? *config : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    // Only a line that starts with the key and ends in a quote counts.
    // XDG_DOCUMENTS_DIR="$HOME/Docs" yields $HOME/Docs.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // Only a leading $HOME is expanded: with home /home/a, $HOME/Docs becomes /home/a/Docs.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // The first matching line decides. An empty or relative value, or the home folder itself,
    // gives nothing, and the caller falls back to home/Documents.
    if (value.empty() || value[0] != '/' || fs::path(value) == fs::path(home)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

cc::Result<std::string> save_dir() {
  // A stored folder that cannot be created is passed over for the default but stays stored.
  if (const auto stored = cckit_client::stored_save_folder(); stored && make_folder(*stored)) return *stored;
  const auto home = cc::home_dir();
  // A home path that sanitizing would alter is refused rather than used to build the default.
  if (!home || cc::utf8_sanitize(*home) != *home) return cc::fail("err.noHome");
  const std::string docs = xdg_documents(*home).value_or(*home + "/Documents");
  // With home /home/a and no XDG entry, this is /home/a/Documents/CorvoCast.
  const std::string folder = docs + "/CorvoCast";
  if (!make_folder(folder)) return cc::fail("err.saveFailed");
  return folder;
}

cc::Result<cc::json> save_dir_info() {
  const auto stored = cckit_client::stored_save_folder();
  // Repeats the first test of save_dir, so custom tells whether the stored folder was usable.
  const bool custom = stored && make_folder(*stored);
  const auto path = save_dir();
  if (!path) return path.failure();
  const std::string real_home = cckit_client::real_home();
  bool hidden = false;
  // hiddenDefault is only worked out for the default folder. It is set by a sandbox container id
  // or by a HOME under /Library/Containers/.
  if (!custom) {
    const auto home_env = env_text("HOME");
    hidden = env_text("APP_SANDBOX_CONTAINER_ID").has_value() ||
             (home_env && home_env->find("/Library/Containers/") != std::string::npos);
  }
  cc::json info;
  info["path"] = *path;
  info["custom"] = custom;
  info["hiddenDefault"] = hidden;
  // The suggestion is built from real_home, not from the home folder that save_dir used.
  info["suggest"] = real_home + "/Documents";
  return info;
}

cc::Result<std::string> ensure_dir(const std::string &path) {
  // A relative path would name a folder under whatever the working folder happens to be.
  if (!fs::path(path).is_absolute()) return cc::fail("err.saveFailed");
  if (!make_folder(path)) return cc::fail("err.saveFailed");
  // Created exclusively and never through a link, so the probe cannot clobber or follow anything already there.
  const std::string probe = (fs::path(path) / (".corvocast_probe_" + std::to_string(::getpid()))).native();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return cc::fail("err.saveFailed");
  // The folder counts as writable only if one byte is written and the close succeeds. The probe is
  // unlinked before either result is checked.
  const bool written = ::write(fd, "x", 1) == 1;
  const bool closed = ::close(fd) == 0;
  ::unlink(probe.c_str());
  if (!written || !closed) return cc::fail("err.saveFailed");
  return path;
}

cc::Result<std::string> set_save_dir(const std::string &path) {
  const auto ensured = ensure_dir(path);
  if (!ensured) return ensured;
  // The folder is stored only after ensure_dir passes. A failing store is reported as
  // err.saveFailed.
  if (cckit_client::store_save_folder(path)) return path;
  return cc::fail("err.saveFailed");
}

void clear_save_dir() { cckit_client::clear_save_folder(); }

Backups recording_backups(const fs::path &folder) {
  Backups out;
  std::set<std::string> busy;
  // Each busy take excludes three names: the take, its marker and its rough mix. /r/rec_7.wav also
  // excludes /r/rec_7.wav.recovery and /r/rec_7_mix.wav. Matching is by exact string against
  // folder/name as the iteration spells it.
  for (const auto &p : recorder().busy_paths()) {
    busy.insert(p);
    busy.insert(recovery_marker(p));
    std::string mix = p;
    while (mix.size() >= 4 && mix.compare(mix.size() - 4, 4, ".wav") == 0) mix.resize(mix.size() - 4);
    busy.insert(mix + "_mix.wav");
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A missing or unreadable folder gives empty Backups.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // An iteration error ends the scan but keeps what was gathered.
    if (ec) break;
    const fs::path &entry = it->path();
    const std::string path = entry.native();
    if (busy.count(path)) continue;  // the take being recorded belongs to nobody's clean-up
    struct stat st;
    // lstat is used, so links, folders and special files are neither offered for deletion nor
    // counted.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::string ext = entry.extension().native();
    if (ext == ".recovery") {
      // rec_7.wav.recovery looks for rec_7.wav. A failed check counts as missing, which makes the
      // marker deletable.
      const std::string take = (entry.parent_path() / entry.stem()).native();
      std::error_code missing;
      if (!fs::exists(take, missing)) out.deletable.emplace_back(path, size);
    } else if (ext == ".wav") {
      if (!take_is_kept(path)) {
        out.deletable.emplace_back(path, size);
      } else {
        out.kept_bytes += size;
        const std::string name = entry.filename().native();
        auto ends = [&](const std::string &tail) {
          return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        // kept_bytes counts every file of a kept group, but kept_takes counts only microphone
        // takes. rec_7.wav, rec_7_remote.wav and rec_7_mix.wav add three sizes and one take.
        if (!ends("_remote.wav") && !ends("_mix.wav")) ++out.kept_takes;
      }
    }
  }
  return out;
}

cc::Result<cc::json> storage_info() {
  // The data_dir hook may be unset, which is treated like an unknown data folder.
  const auto data = hooks().data_dir ? hooks().data_dir() : std::nullopt;
  if (!data) return cc::fail("err.noHome");
  const Backups backups = recording_backups(*data / "recordings");
  uint64_t deletable_bytes = 0;
  // recordingsBytes is the total of the deletable files only; kept takes are reported separately.
  for (const auto &[path, size] : backups.deletable) deletable_bytes += size;
  const uint64_t model_bytes = cckit_client::speech_models_bytes();
  cc::json info;
  // Before the first take the data folder may not exist yet: its volume is that of the nearest folder that does.
  fs::path measured = *data;
  std::error_code missing;
  while (!fs::is_directory(measured, missing) && measured.has_relative_path()) measured = measured.parent_path();
  info["freeBytes"] = free_bytes(measured.native());
  info["recordingsBytes"] = deletable_bytes;
  info["keptTakes"] = backups.kept_takes;
  info["keptBytes"] = backups.kept_bytes;
  info["transcriptionModelsBytes"] = model_bytes;
  return info;
}

cc::Status clear_recording_backups() {
  // Refused outright while recording, although the scan would already skip the busy files.
  if (recorder().is_active()) return cc::fail("err.recActive");
  const auto data = hooks().data_dir ? hooks().data_dir() : std::nullopt;
  if (!data) return cc::fail("err.noHome");
  // Removal failures are ignored, so success is reported even if some files remain.
  for (const auto &[path, size] : recording_backups(*data / "recordings").deletable) remove_file(path);
  return {};
}

cc::Status discard_recording(const std::string &path) {
  const auto dir = recordings_dir();
  if (!dir) return cc::fail("err.noHome");
  // A path outside the folder is ignored and still answers success.
  if (!path_inside(path, *dir)) return {};
  // The folder the file lies in, resolved: a linked folder inside the recordings folder may lead anywhere.
  std::error_code ec;
  // canonical needs the parent folder to exist. On failure nothing is removed and success is still
  // returned.
  const fs::path parent = fs::canonical(fs::path(path).parent_path(), ec);
  if (ec) return {};
  const fs::path root = fs::canonical(*dir, ec);
  if (ec || !path_inside(parent, root)) return {};
  // The file name itself is not resolved. remove_file deletes only a regular file, so a link at
  // that name is left in place.
  const fs::path real = parent / fs::path(path).filename();
  remove_file(real.native());
  remove_file(recovery_marker(real.native()));
  return {};
}

}  // namespace recorder
