#include "sidon/provisioning.h"

#include "app_folders.h"
#include "model_runner/model_runner.h"
#include "utf8.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace sidon {

namespace {

// Serialises the copy within this process; the lock file below does the same between processes.
std::mutex MODEL_COPY_LOCK;

constexpr const char *kStampFile = "models.stamp";

std::optional<std::string> env_text(const char *name) {
  const char *value = std::getenv(name);
  if (!value || cc::utf8_sanitize(value) != value) return std::nullopt;  // set and valid UTF-8
  return std::string(value);
}

bool path_exists(const fs::path &p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links, like a metadata query
}

// One line per file of both models: relative path, size and, for a source folder, the modification time. The
// working copy keeps its source's listing; it is current while the source still lists the same and its own files
// have the listed sizes.
std::string listing(const fs::path &dir, bool with_time) {
  std::vector<std::string> lines;
  auto add = [&](const fs::path &file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return;
    std::ostringstream line;
    line << fs::relative(file, dir, ec).generic_string() << '\t' << size;
    if (with_time) line << '\t' << fs::last_write_time(file, ec).time_since_epoch().count();
    lines.push_back(line.str());
  };
  for (const char *name : {model_runner::kPredictorFile, model_runner::kVocoderFile}) {
    const fs::path entry = dir / name;
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      for (auto it = fs::recursive_directory_iterator(entry, fs::directory_options::follow_directory_symlink, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) add(it->path());
    } else {
      add(entry);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto &l : lines) text += l + '\n';
  return text;
}

std::string without_times(const std::string &listing_text) {
  std::istringstream in(listing_text);
  std::string line, text;
  while (std::getline(in, line)) text += line.substr(0, line.rfind('\t')) + '\n';
  return text;
}

std::string read_text(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool working_is_current(const fs::path &working, const std::optional<std::string> &source) {
  if (!has_models(working.string())) return false;
  if (!source || fs::path(*source) == working) return true;  // nothing newer to compare with
  const std::string stamp = read_text(working / kStampFile);
  return stamp == listing(*source, true) && without_times(stamp) == listing(working, false);
}

// Holds an exclusive lock on "{working}.lock" so two running instances never copy over each other.
class InstanceLock {
 public:
  explicit InstanceLock(const fs::path &working) {
    const std::string path = working.string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

bool has_models(const std::string &dir) {
  return path_exists(fs::path(dir) / model_runner::kPredictorFile) &&
         path_exists(fs::path(dir) / model_runner::kVocoderFile);
}

std::optional<std::string> source_dir() {
  if (auto dir = env_text("CORVOCAST_SIDON_DIR"); dir && has_models(*dir)) return dir;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string installed = (exe.parent_path().parent_path() / "share/corvocast/sidon").string();
    if (has_models(installed)) return installed;
  }
  return std::nullopt;
}

std::optional<std::string> working_dir() {
  const auto data = cc::app_data_dir();
  if (!data) return std::nullopt;
  return *data + "/models";
}

std::error_code copy_dir(const std::string &src, const std::string &dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return ec;
  fs::directory_iterator it(src, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const fs::path target = fs::path(dst) / it->path().filename();
    if (fs::is_directory(it->path(), ec)) {
      if (auto e = copy_dir(it->path().string(), target.string())) return e;
    } else {
      if (ec) return ec;
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec;
    }
  }
  return ec;
}

namespace {

// Removes what an interrupted copy of any process left beside the working folder ("models.tmp.<pid>",
// "models.old.<pid>"). Only called under both copy locks, so no copy is running that could still own one.
void remove_stale_copies(const fs::path &working) {
  const std::string name = working.filename().string();
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(working.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.rfind(name + ".tmp.", 0) == 0 || entry.rfind(name + ".old.", 0) == 0) stale.push_back(it->path());
  }
  for (const auto &path : stale) fs::remove_all(path, ec);
}

// The model folder; with `refresh` the working copy is made again even when it looks current (its files can be
// damaged without a change of size).
cc::Result<std::string> prepare(bool refresh) {
  if (auto dir = env_text("CORVOCAST_SIDON_DIR"); dir && has_models(*dir)) {
    return *dir;
  }
  const auto working_text = working_dir();
  if (!working_text) return cc::fail("err.noHome");
  const fs::path working = *working_text;
  if (!refresh && working_is_current(working, source_dir())) {
    return working.string();
  }

  std::lock_guard<std::mutex> hold(MODEL_COPY_LOCK);
  std::error_code ec;
  fs::create_directories(working.parent_path(), ec);
  InstanceLock instance(working);
  if (!instance.held()) return cc::fail("err.prepFailed");
  remove_stale_copies(working);

  // Another thread or instance may have finished the copy while this one waited.
  const auto source = source_dir();
  if (!refresh && working_is_current(working, source)) {
    return working.string();
  }
  if (!source) {
    if (refresh && has_models(working.string())) return working.string();
    return cc::fail("err.engineMissing");
  }
  if (fs::path(*source) == working) {
    return working.string();
  }

  const std::string stamp = listing(*source, true);
  const fs::path temporary = working.string() + ".tmp." + std::to_string(::getpid());
  fs::remove_all(temporary, ec);
  for (const char *name : {model_runner::kPredictorFile, model_runner::kVocoderFile}) {
    const fs::path from = fs::path(*source) / name, to = temporary / name;
    fs::create_directories(temporary, ec);
    if (ec) return cc::fail("err.prepFailed");
    if (fs::is_directory(from, ec)) {
      if (copy_dir(from.string(), to.string())) return cc::fail("err.prepFailed");
    } else if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec) {
      return cc::fail("err.prepFailed");
    }
  }
  {
    std::ofstream file(temporary / kStampFile, std::ios::binary | std::ios::trunc);
    file << stamp;
    if (!file.flush()) return cc::fail("err.prepFailed");
  }
  // The old copy is moved aside first so the working folder is absent only between two renames.
  const fs::path old = working.string() + ".old." + std::to_string(::getpid());
  fs::remove_all(old, ec);
  fs::rename(working, old, ec);
  if (ec) fs::remove_all(working, ec);
  fs::rename(temporary, working, ec);
  if (ec) return cc::fail("err.prepFailed");
  fs::remove_all(old, ec);
  return working.string();
}

}  // namespace

cc::Result<std::string> model_dir() { return prepare(false); }

cc::Result<model_runner::Sidon> load_models() {
  const auto dir = model_dir();
  if (!dir) return dir.failure();
  auto loaded = model_runner::Sidon::load(*dir);
  if (loaded) return loaded;
  // A working copy that fails to load while the installed models exist is copied once more and tried again.
  const auto working = working_dir();
  const auto source = source_dir();
  if (!working || *dir != *working || !source || fs::path(*source) == fs::path(*working)) return loaded;
  std::fprintf(stderr, "[sidon] the working copy of the models does not load; copying them again\n");
  const auto again = prepare(true);
  if (!again) return loaded;
  return model_runner::Sidon::load(*again);
}

bool engine_ready() {
  if (const auto working = working_dir(); working && has_models(*working)) return true;
  return source_dir().has_value();
}

cc::Status prewarm() {
  const auto pair = load_models();  // released at once: only the first-load preparation was wanted
  if (!pair) return pair.failure();
  return {};
}

}  // namespace sidon
