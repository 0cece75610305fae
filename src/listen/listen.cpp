/*
 * Writes one generation of 48 kHz WAV excerpts into a folder private to this process and reads
 * them back for the page's player. `write` takes the next GENERATION number and opens the folder
 * through `open_folder`, which creates it and checks its owner and mode. It then deletes files of
 * generations older than the previous one and measures the unprocessed excerpt once as a
 * reference. Each file is written by `write_file`, and `measured` attaches gain and noise
 * differences to every take. `read` accepts only a .wav path whose resolved parent is the folder,
 * and opens it relative to the folder's descriptor. The `Fd` guard closes descriptors on each
 * return path.
 */
#include "listen/listen.h"

#include "audio/loudness.h"
#include "audio/noise_floor.h"
#include "audio/resample.h"
#include "audio/wav_writer.h"
#include "app_folders.h"
#include "json.h"
#include "sidon/master.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace listen {

// Shared by every call to write; fetch_add gives concurrent writes distinct numbers.
std::atomic<uint64_t> GENERATION{0};

namespace {

namespace fs = std::filesystem;

// The rate every excerpt is written and measured at; as_recorded converts other rates to it.
constexpr uint32_t kRate = 48000;
// Names stops by position; the loop in write is also bounded by this array's size, so stops beyond
// the fourth are not written.
constexpr std::array<const char *, 4> kStopLabels = {"stop0", "stop25", "stop50", "stop100"};

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller (or to a FILE) so the destructor no longer closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A base must be an absolute path to an existing directory this process can write into and enter;
// a null pointer, as from an unset variable, is refused before stat is called.
bool usable_base(const char *dir) {
  struct stat st {};
  return dir && dir[0] == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK | X_OK) == 0;
}

// Made once per process with mkdtemp (private from its creation); empty when even that fails.
const std::string &fallback_folder() {
  // call_once makes concurrent first callers wait for a single mkdtemp, so every caller gets the
  // same folder.
  static std::once_flag once;
  static std::string made;
  std::call_once(once, [] {
    const char *tmp = std::getenv("TMPDIR");
    // Uses /tmp when TMPDIR is unset, relative or not writable; mkdtemp replaces the trailing X's
    // in place, which is why the pattern's buffer is passed mutable.
    std::string pattern = std::string(usable_base(tmp) ? tmp : "/tmp") + "/corvo_listen_XXXXXX";
    if (::mkdtemp(pattern.data())) made = pattern;
  });
  return made;
}

// The folder, opened without following a link; -1 unless it is a folder owned by this user and closed to others.
// With `create` it is made first when missing, and a folder of ours with wider permissions is narrowed.
int open_folder(bool create) {
  const std::string dir = folder();
  if (dir.empty()) return -1;
  // EEXIST is accepted because the folder is reused across writes; ownership and mode are then
  // checked on the opened descriptor rather than on the path.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  // Any group or other permission bit refuses the folder, unless `create` is set and fchmod
  // through the descriptor narrows it to 0700.
  if ((st.st_mode & 077) != 0 && !(create && ::fchmod(fd.get(), 0700) == 0)) return -1;
  return fd.release();
}

// The generation a file name belongs to: the digits before the first "_" (one leading "+" allowed).
std::optional<uint64_t> generation_of(const std::string &name) {
  // With no "_" find returns npos and the whole name is taken; e.g. "12_before.wav" gives 12,
  // "+7_x" gives 7, and "." or ".." give nothing.
  std::string head = name.substr(0, name.find('_'));
  if (!head.empty() && head[0] == '+') head.erase(0, 1);
  if (head.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Refuses a value whose next step would pass UINT64_MAX, so a long digit run yields no
    // generation rather than a wrapped one.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps the previous generation (the page may still be playing it) and deletes everything older.
void clean_up(int dir_fd, uint64_t gen) {
  // dup gives the stream its own descriptor, because closedir closes it while dir_fd must stay
  // open for unlinkat and the writes that follow.
  DIR *dir = ::fdopendir(::dup(dir_fd));
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // With gen 5, files of generations 0 to 3 are collected and 4 and 5 stay; with gen 1, gen - 1
    // is 0 and nothing is older.
    if (auto v = generation_of(name); v && *v < gen - 1) stale.push_back(name);
  }
  ::closedir(dir);
  // Deleting after the scan leaves the directory unchanged while readdir walks it; failed unlinks
  // are ignored.
  for (const auto &name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

// Whatever sits at the name is replaced, never written through: a new file is created in its place.
cc::Status write_file(int dir_fd, const std::string &name, const Samples &samples) {
  ::unlinkat(dir_fd, name.c_str(), 0);
  // O_EXCL with O_NOFOLLOW fails if anything reappears at the name after the unlink, so a link
  // placed there is not followed; mode 0600 keeps the file to this user.
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return cc::fail("err.saveFailed");
  FILE *file = ::fdopen(fd.get(), "wb");
  if (!file) return cc::fail("err.saveFailed");
  // Once fdopen succeeds the FILE owns the descriptor, so the guard lets go and fclose closes it
  // exactly once.
  fd.release();
  cc::Status status = audio::write_wav(file, samples, kRate);
  // A failing fclose turns a successful write into a failure; an earlier write error keeps its own
  // status.
  if (std::fclose(file) != 0 && status) status = cc::fail("err.saveFailed");
  return status;
}

// Measured once per write from the unprocessed excerpt and used for every take's comparison.
struct Reference {
  std::optional<double> loudness;   // of the unprocessed excerpt as given
  std::optional<float> noise_floor;  // of its copy levelled to −16 LUFS
};

Take measured(const std::string &path, const Samples &samples, const Reference &reference) {
  Take take{path, std::nullopt, std::nullopt};
  const auto loudness = audio::loudness(samples, kRate);
  // Either measurement missing leaves gain_db empty; e.g. a take at −18 LUFS against a reference
  // at −22 LUFS gives +4.
  if (loudness && reference.loudness) take.gain_db = float(*loudness - *reference.loudness);
  const auto noise = audio::noise_floor_db(samples, kRate);
  if (noise && reference.noise_floor) take.noise_db = *noise - *reference.noise_floor;
  return take;
}

// Missing values become JSON null rather than being left out, so the page sees both keys on every
// take.
cc::json optional_number(const std::optional<float> &value) {
  return value ? cc::json(cc::json_f32(*value)) : cc::json(nullptr);
}

}  // namespace

cc::json to_json(const Take &take) {
  cc::json out;
  out["path"] = take.path;
  out["gainDb"] = optional_number(take.gain_db);
  out["noiseDb"] = optional_number(take.noise_db);
  return out;
}

cc::json to_json(const Listen &listen) {
  cc::json out;
  out["start"] = cc::json_f32(listen.start);
  out["before"] = listen.before;
  out["stops"] = cc::json::array();
  for (const Take &take : listen.stops) out["stops"].push_back(to_json(take));
  out["auto"] = listen.extra ? to_json(*listen.extra) : cc::json(nullptr);
  return out;
}

// Derived anew on each call: the runtime folder when usable, tagged with the process id so
// concurrent instances stay apart, else the mkdtemp folder, which is empty when creation failed
// and makes open_folder refuse.
std::string folder() {
  if (const auto runtime = cc::runtime_dir(); runtime && usable_base(runtime->c_str()))
    return *runtime + "/corvo_listen_" + std::to_string(::getpid());
  return fallback_folder();
}

Samples as_recorded(const Samples &samples, uint32_t rate, size_t length) {
  return as_recorded_48k(audio::resample(samples, rate, kRate), length);
}

Samples as_recorded_48k(Samples resampled, size_t length) {
  // Pads with zeros or cuts to `length`; e.g. 47 000 samples with length 48 000 gain 1 000 silent
  // samples before the ends are faded.
  resampled.resize(length, 0.0f);
  sidon::fade_ends(resampled);
  return resampled;
}

cc::Result<Listen> write(const Samples &before, const std::vector<Samples> &stops, const std::optional<Samples> &extra,
                         float start) {
  // fetch_add returns the old value, so the first write gets 1 and concurrent writes never share a
  // prefix.
  const uint64_t gen = GENERATION.fetch_add(1) + 1;
  Fd dir(open_folder(true));
  if (dir.get() < 0) return cc::fail("err.saveFailed");
  clean_up(dir.get(), gen);

  Reference reference;
  reference.loudness = audio::loudness(before, kRate);
  Samples levelled = before;
  // The reference noise floor comes from a copy levelled to −16 LUFS, while the reference loudness
  // comes from the excerpt as given; the copy is released once measured.
  audio::loudnorm(levelled, kRate, -16.0);
  reference.noise_floor = audio::noise_floor_db(levelled, kRate);
  levelled = {};

  // Paths handed to the page are folder() plus the name, while the files themselves are written
  // relative to the checked descriptor.
  const std::string base = folder() + "/";
  const std::string prefix = std::to_string(gen) + "_";
  Listen listen;
  listen.start = start;
  listen.before = base + prefix + "before.wav";
  // The first failed file ends the write; files already written stay until a later write's
  // clean-up removes them.
  if (auto e = write_file(dir.get(), prefix + "before.wav", before); !e) return e.failure();
  for (size_t i = 0; i < stops.size() && i < kStopLabels.size(); ++i) {
    const std::string name = prefix + kStopLabels[i] + ".wav";
    if (auto e = write_file(dir.get(), name, stops[i]); !e) return e.failure();
    listen.stops.push_back(measured(base + name, stops[i], reference));
  }
  if (extra) {
    const std::string name = prefix + "auto.wav";
    if (auto e = write_file(dir.get(), name, *extra); !e) return e.failure();
    listen.extra = measured(base + name, *extra, reference);
  }
  return listen;
}

cc::Result<std::string> read(const std::string &path) {
  const auto failed = [] { return cc::fail("err.readFailed"); };
  if (fs::path(path).extension() != ".wav") return failed();
  char resolved[PATH_MAX];
  // realpath resolves every link and fails on a missing file, so the parent comparison below sees
  // the real location.
  if (!::realpath(path.c_str(), resolved)) return failed();
  const fs::path file(resolved);

  Fd dir(open_folder(false));
  if (dir.get() < 0) return failed();
  char home[PATH_MAX];
  // Both sides are resolved, so a folder reached through links still compares equal; a file in a
  // subfolder has another parent and is refused.
  if (!::realpath(folder().c_str(), home) || file.parent_path() != fs::path(home)) return failed();

  // Opened by bare name relative to the checked descriptor with O_NOFOLLOW, so a link swapped in
  // after realpath fails to open.
  Fd fd(::openat(dir.get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failed();
  std::string bytes;
  bytes.reserve(size_t(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is retried; any other error fails the whole read.
      if (errno == EINTR) continue;
      return failed();
    }
    if (got == 0) break;
    bytes.append(buffer, size_t(got));
  }
  return bytes;
}

}  // namespace listen
