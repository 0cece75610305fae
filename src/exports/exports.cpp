#include "exports/exports.h"

#include "audio/encode.h"
#include "audio/jobs.h"
#include "json.h"
#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace exports {
namespace {

namespace fs = std::filesystem;

std::mutex current_part_mutex;
std::set<std::string> CURRENT_PART;
bool CLOSING = false;  // under current_part_mutex: set by the exit hook, never cleared
// Under current_part_mutex: this run's part record (locked while the run lives; -1 until keep_part_records) and
// the identity of each ".part" it lists.
int RECORD_FD = -1;
std::string RECORD_PATH;
std::map<std::string, cc::json> PART_IDS;

constexpr int kMaxNumber = 999;

std::mutex exported_mutex;
std::vector<std::string> EXPORTED;

// The piece as UTF-8 text, or the fallback when it is empty or not valid UTF-8.
std::string utf8_or(const std::string &piece, const char *fallback) {
  if (piece.empty() || cc::utf8_sanitize(piece) != piece) return fallback;
  return piece;
}

// What tells one file from another that later takes its name: device and inode, and where the file system keeps
// it, the moment the file was made (an inode number is soon reused). Null for anything but a regular file.
cc::json file_identity(int fd) {
  struct statx st{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode))
    return nullptr;
  cc::json id = {{"dev", (uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor}, {"ino", uint64_t(st.stx_ino)}};
  if (st.stx_mask & STATX_BTIME) id["born"] = {int64_t(st.stx_btime.tv_sec), uint64_t(st.stx_btime.tv_nsec)};
  return id;
}

// Rewrites this run's record from PART_IDS (current_part_mutex held). The record stays the same file, so its lock
// holds throughout; a run killed mid-write leaves a record that does not parse, whose files then stay.
void write_record() noexcept {
  if (RECORD_FD < 0) return;
  std::string text;
  try {
    cc::json parts = cc::json::array();
    for (const auto &[path, id] : PART_IDS) {
      cc::json part = id;
      part["path"] = path;
      parts.push_back(std::move(part));
    }
    text = parts.dump(-1, ' ', false, cc::json::error_handler_t::replace);
  } catch (const std::exception &) {
    return;  // no memory for the text: the record stays as it was, at worst naming a file already gone
  }
  if (::ftruncate(RECORD_FD, 0) != 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(RECORD_FD, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Removes the ".part" files a dead run listed, then its record; a record some living run holds is left alone.
void sweep_record(const std::string &record) {
  const int fd = ::open(record.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  const cc::json parts = cc::parse_json(text);
  if (parts.is_array()) {
    for (const auto &part : parts) {
      if (!part.is_object() || !part.contains("path") || !part["path"].is_string()) continue;
      const std::string path = part["path"].get<std::string>();
      if (path.size() < 6 || path.compare(path.size() - 5, 5, ".part") != 0) continue;
      // Only the very file that run made: a name since taken by someone else's file stays.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      const cc::json id = file_identity(fd);
      ::close(fd);
      bool same = !id.is_null();
      for (const auto &[key, value] : id.items()) same = same && part.value(key, cc::json()) == value;
      if (same) ::unlink(path.c_str());
    }
  }
  ::unlink(record.c_str());
  ::close(fd);
}

}  // namespace

void keep_part_records(const std::string &folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  for (const auto &entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".parts") sweep_record(entry.path().string());

  std::lock_guard lock(current_part_mutex);
  if (RECORD_FD >= 0) return;  // this run keeps its record already (its lock kept the sweep off it)
  const std::string own = (fs::path(folder) / (std::to_string(::getpid()) + ".parts")).string();
  // Emptied only once it is locked: a record of the same name that a living run holds (the same pid in another
  // pid namespace) is left as it is.
  const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  RECORD_FD = fd;
  RECORD_PATH = own;
  write_record();
}

bool path_taken(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only "no such entry" proves the name free; an unreadable entry is treated as taken.
  return errno != ENOENT && errno != ENOTDIR;
}

std::string export_stem(const std::string &source, const std::string &suffix) {
  constexpr size_t kNameMax = 255, kNumberRoom = 6;  // " (999)"
  const fs::path name = fs::path(source).filename();
  std::string stem = name == "." || name == ".." ? std::string() : name.stem().string();
  stem.erase(0, stem.find_first_not_of(". "));
  stem = utf8_or(stem, "avsnitt");
  const size_t room = kNameMax - std::min(kNameMax - 1, suffix.size() + kNumberRoom);
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem.empty() ? "avsnitt" : stem;
}

std::string numbered_path(const std::string &wanted, int n) {
  if (n <= 1) return wanted;
  const fs::path path(wanted);
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string stem = utf8_or(path.stem().string(), "avsnitt");
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = utf8_or(ext, "m4a");
  return (folder / (stem + " (" + std::to_string(n) + ")." + ext)).string();
}

std::string unique_path(const std::string &wanted) {
  if (!path_taken(wanted)) return wanted;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = numbered_path(wanted, n);
    if (!path_taken(candidate)) return candidate;
  }
  return wanted;
}

std::vector<std::string> numbered_set(const std::vector<std::string> &paths) {
  if (paths.empty() || paths[0].empty()) return paths;
  const fs::path main(paths[0]);
  // Where the number goes in each name: right after the main file's folder and stem.
  const std::string base = (main.parent_path() / main.stem()).string();
  auto numbered = [&](const std::string &path, int n) {
    if (n <= 1 || path.empty()) return path;
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path.find('/', base.size()) == std::string::npos)
      return base + " (" + std::to_string(n) + ")" + path.substr(base.size());
    return numbered_path(path, n);
  };
  for (int n = 1; n <= kMaxNumber; ++n) {
    std::vector<std::string> set;
    bool free = true;
    for (const auto &path : paths) {
      set.push_back(numbered(path, n));
      if (!set.back().empty() && path_taken(set.back())) free = false;
    }
    if (free) return set;
  }
  return paths;
}

void remove_regular_file(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

PartFile create_part(const std::string &wanted) {
  PartFile part;
  for (int n = 1; n <= kMaxNumber; ++n) {
    const std::string final_path = numbered_path(wanted, n);
    if (path_taken(final_path)) continue;
    const std::string path = cc::utf8_sanitize(final_path) + ".part";
    // Created and listed in one step, so the exit hook never misses a ".part" on disk, and a name another export
    // is writing is neither shared nor taken off its list.
    std::lock_guard lock(current_part_mutex);
    if (CLOSING) return part;
    if (CURRENT_PART.count(path)) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      part.error = errno;
      return part;
    }
    try {
      CURRENT_PART.insert(path);
      if (cc::json id = file_identity(fd); !id.is_null()) {
        PART_IDS[path] = std::move(id);
        write_record();
      }
    } catch (const std::exception &) {
      // No memory to list it: the file goes at once rather than outlive the run unlisted.
      ::close(fd);
      ::unlink(path.c_str());
      CURRENT_PART.erase(path);
      PART_IDS.erase(path);
      part.error = ENOMEM;
      return part;
    }
    part.path = path;
    part.fd = fd;
    part.number = n;
    return part;
  }
  return part;
}

namespace {

// Moves part to the first free name from `number` on, never replacing a file; answers the name or "".
std::string move_into_place(const std::string &part, const std::string &wanted, int number) {
  for (int n = number; n <= kMaxNumber; ++n) {
    const std::string final_path = numbered_path(wanted, n);
    if (path_taken(final_path)) continue;
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return final_path;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace flag: a hard link is just as exclusive.
      if (::link(part.c_str(), final_path.c_str()) == 0) {
        ::unlink(part.c_str());
        return final_path;
      }
      if (errno == EEXIST) continue;
    }
    return {};
  }
  return {};
}

}  // namespace

std::string finish_part(PartFile &part, const std::string &wanted) {
  if (part.fd >= 0) ::close(part.fd);
  part.fd = -1;
  std::string written;
  {
    std::lock_guard lock(current_part_mutex);
    if (CLOSING) return {};  // the exit hook owns the ".part" now
    written = move_into_place(part.path, wanted, part.number);
    if (written.empty()) remove_regular_file(part.path);
    CURRENT_PART.erase(part.path);
    PART_IDS.erase(part.path);
    write_record();
  }
  return written;
}

void discard_part(PartFile &part) {
  if (part.fd >= 0) ::close(part.fd);
  part.fd = -1;
  std::lock_guard lock(current_part_mutex);
  if (CLOSING) return;
  remove_regular_file(part.path);
  CURRENT_PART.erase(part.path);
  PART_IDS.erase(part.path);
  write_record();
}

std::vector<std::string> current_parts() {
  std::lock_guard lock(current_part_mutex);
  return {CURRENT_PART.begin(), CURRENT_PART.end()};
}

void record_export(const std::string &final_path) {
  std::lock_guard lock(exported_mutex);
  EXPORTED.push_back(final_path);
}

std::vector<std::string> exported() {
  std::lock_guard lock(exported_mutex);
  return EXPORTED;
}

void remove_part() {
  std::set<std::string> parts;
  {
    std::lock_guard lock(current_part_mutex);
    CLOSING = true;
    parts.swap(CURRENT_PART);
  }
  for (const auto &part : parts) remove_regular_file(part);
  std::lock_guard lock(current_part_mutex);
  if (RECORD_FD >= 0) ::unlink(RECORD_PATH.c_str());  // its lock goes with the process
}

void discard_exports(const std::vector<std::string> &paths) {
  std::lock_guard lock(exported_mutex);
  for (const auto &wanted : paths) {
    const fs::path path(wanted);
    auto hit = std::find_if(EXPORTED.begin(), EXPORTED.end(),
                            [&](const std::string &entry) { return fs::path(entry) == path; });
    if (hit == EXPORTED.end()) continue;
    remove_regular_file(*hit);
    EXPORTED.erase(hit);
  }
}

cc::Result<std::string> export_atomic(const std::vector<float> &samples, uint32_t rate, const std::string &output_path,
                                      const std::string &format, int kbps, const Progress &progress,
                                      const Check &check) {
  if (audio::is_cancelled()) return cc::fail("err.cancelled");

  // The first free name whose ".part" we create ourselves: two exports to one name never share a file.
  PartFile part = create_part(output_path);
  if (!part) {
    if (part.error == 0) return cc::fail("err.saveFailed");  // every name taken, or the process is ending
    return cc::fail("err.encodeFailed");  // the folder is missing or not writable, whatever the format
  }

  // Progress in hundredths of the signal, each told once.
  size_t told = 0;
  auto encoded = [&](size_t count) {
    const size_t hundredths = samples.empty() ? 100 : std::min<size_t>(100, count * 100 / samples.size());
    if (hundredths <= told) return;
    told = hundredths;
    progress(float(hundredths) / 100.0f);
  };

  // The encoders write through the descriptor that was created, never the name (which a link could replace).
  cc::Status status;
  try {
    status = audio::encode(samples, rate, part.fd, format, kbps,
                           progress ? std::function<void(size_t)>(encoded) : nullptr,
                           check ? std::function<bool()>([&check] { return !check(false); }) : nullptr);
  } catch (const std::exception &e) {
    // Memory ran out part-way, above all: the half-written file goes like any other failure's.
    std::fprintf(stderr, "[export] encoding failed: %s\n", e.what());
    status = cc::fail("err.encodeFailed");
  }
  // The judgement comes first: when it failed it is the answer, also where it stopped the encoding.
  if (check) {
    if (cc::Status judged = check(true); !judged) status = judged;
  }
  if (status && audio::is_cancelled()) status = cc::fail("err.cancelled");
  std::string written;
  if (status) {
    written = finish_part(part, output_path);
    if (written.empty()) status = cc::fail("err.saveFailed");
  } else {
    discard_part(part);
  }
  if (!status) return status.failure();
  record_export(written);
  return cc::utf8_sanitize(written);
}

}  // namespace exports
