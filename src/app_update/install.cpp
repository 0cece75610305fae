#include "app_update/install.h"

#include "app_update/semver.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace app_update {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// The components of an entry's path: "." and empty parts dropped; nothing when it is absolute or has "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whether a link at `parts` (its own name last) pointing at `target` stays inside the folder.
bool link_stays_inside(const std::vector<std::string> &parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  size_t depth = parts.size() - 1;  // the folder that holds the link
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Opens (creating when missing) the folders of parts[0..count) under dir, never through a link.
cc::Result<int> open_folders(int dir, const std::vector<std::string> &parts, size_t count) {
  int current = ::dup(dir);
  if (current < 0) return cc::fail("install: cannot open the unpack folder");
  for (size_t i = 0; i < count; ++i) {
    if (::mkdirat(current, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(current);
      return cc::fail("install: cannot create a folder");
    }
    int next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    if (next < 0) return cc::fail("archive refused: a path runs through a link or a file");
    current = next;
  }
  return current;
}

// Set once the program is leaving: an unpacking stops at its next entry or data block.
std::atomic<bool> stopping{false};

// Writes an entry's data blocks where each belongs (sparse entries give offsets). The entry's apparent size was
// charged to the budget already; a block past it is refused.
cc::Status write_file(struct archive *reader, int fd, uint64_t apparent) {
  const void *block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    if (stopping.load()) return cc::fail("install: stopped as the program quit");
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return cc::fail("archive unreadable");
    if (offset < 0 || static_cast<uint64_t>(offset) > apparent || size > apparent - static_cast<uint64_t>(offset))
      return cc::fail("archive refused: unpacks to more than allowed");
    const char *p = static_cast<const char *>(block);
    off_t at = static_cast<off_t>(offset);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return cc::fail("install: cannot write a file");
      }
      p += n;
      at += n;
      size -= static_cast<size_t>(n);
    }
  }
}

// Splits a link's text into its components ("." and empty parts dropped).
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// Whether the link at `link` (components from the folder) resolves inside the folder the way the kernel will
// resolve it: every link met on the way is followed through the unpacked tree, and no step may climb above the
// folder. A link's text alone says nothing when it runs through another link.
bool resolves_inside(int dir_fd, const std::vector<std::string> &link) {
  std::vector<std::string> at(link.begin(), link.end() - 1);  // where resolution stands: the link's folder
  std::vector<std::string> pending;                           // components still to walk, next one last
  int hops = 0;
  auto push_target = [&](const std::vector<std::string> &holder_parts) -> bool {
    char buf[4096];
    ssize_t n = ::readlinkat(dir_fd, joined(holder_parts).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] == '/' || ++hops > 40) return false;
    auto parts = components(std::string_view(buf, static_cast<size_t>(n)));
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    return true;
  };
  if (!push_target(link)) return false;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    struct stat st;
    if (::fstatat(dir_fd, joined(at).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // dangling: stays a name
    if (S_ISLNK(st.st_mode)) {
      const auto holder = at;
      at.pop_back();
      if (!push_target(holder)) return false;
    }
  }
  return true;
}

// Calls `each` with the name of every entry of the folder `fd` ("." and ".." left out) while it answers true.
bool each_entry(int fd, const std::function<bool(const std::string &)> &each) {
  int copy = ::dup(fd);
  if (copy < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    ::close(copy);
    return false;
  }
  while (struct dirent *e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !each(name)) return false;
  }
  return true;
}

// Every link under `rel` (a folder of the unpacked tree) resolves inside the tree.
bool links_resolve_inside(int dir_fd, const std::vector<std::string> &rel) {
  const std::string path = rel.empty() ? "." : joined(rel);
  Fd folder(::openat(dir_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) return false;
  return each_entry(folder.fd, [&](const std::string &name) {
    auto child = rel;
    child.push_back(name);
    struct stat st;
    if (::fstatat(dir_fd, joined(child).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode) && !resolves_inside(dir_fd, child)) return false;
    return !S_ISDIR(st.st_mode) || links_resolve_inside(dir_fd, child);
  });
}

// Flushes every folder of the tree under `fd` (files were flushed as they were written).
bool sync_folders(int fd) {
  if (::fsync(fd) != 0) return false;
  return each_entry(fd, [&](const std::string &name) {
    Fd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return child.fd < 0 || sync_folders(child.fd);
  });
}

bool sync_path(const std::string &path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

// The install's lock: an flock on the install's own folder (no lock file to leave behind). Held by whoever
// changes versions/ or current; it goes with the process, so a killed update leaves no stale lock.
struct InstallLock {
  Fd fd;
  bool held = false;
  InstallLock(const std::string &root, bool wait) : fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd.fd < 0) return;
    int r;
    do {
      r = ::flock(fd.fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    held = r == 0;
  }
};

std::string random_suffix() {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char bytes[8];
  std::FILE *f = std::fopen("/dev/urandom", "rb");
  if (!f || std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) {
    for (auto &b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  if (f) std::fclose(f);
  for (unsigned char b : bytes) out += chars[b % (sizeof chars - 1)];
  return out;
}

}  // namespace

std::string find_install_root(const std::string &exe) {
  std::error_code ec;
  fs::path dir = fs::path(exe).parent_path();
  while (dir.has_parent_path() && dir != dir.root_path()) {
    fs::path versions = dir.parent_path();
    if (versions.filename() == "versions") {
      fs::path root = versions.parent_path();
      if (fs::is_symlink(fs::symlink_status(root / "current", ec))) return root.string();
    }
    dir = dir.parent_path();
  }
  return {};
}

bool install_writable(const std::string &root) {
  if (root.empty()) return false;
  std::error_code ec;
  const fs::path base(root);
  if (!fs::is_directory(fs::symlink_status(base / "versions", ec)) ||
      !fs::is_symlink(fs::symlink_status(base / "current", ec)))
    return false;
  return ::access(root.c_str(), W_OK | X_OK) == 0 && ::access((base / "versions").c_str(), W_OK | X_OK) == 0;
}

cc::Status extract_archive(std::string_view archive, int dir_fd, size_t max_bytes) {
  std::unique_ptr<struct archive, int (*)(struct archive *)> reader(archive_read_new(), archive_read_free);
  if (!reader) return cc::fail("install: archive reader unavailable");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return cc::fail("archive unreadable");
  size_t budget = max_bytes;
  struct archive_entry *entry;
  for (;;) {
    if (stopping.load()) return cc::fail("install: stopped as the program quit");
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return cc::fail("archive unreadable");
    const char *name = archive_entry_pathname(entry);
    auto parts = name ? safe_parts(name) : std::optional<std::vector<std::string>>{};
    if (!parts) return cc::fail("archive refused: an entry has an absolute path or \"..\"");
    if (archive_entry_hardlink(entry)) return cc::fail("archive refused: hard links are not allowed");
    const auto type = archive_entry_filetype(entry);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // the archive's own top folder, "./"
      return cc::fail("archive refused: an entry has no name");
    }
    const bool is_dir = type == AE_IFDIR;
    auto folder = open_folders(dir_fd, *parts, is_dir ? parts->size() : parts->size() - 1);
    if (!folder) return folder.failure();
    Fd holder(*folder);
    if (is_dir) continue;
    const std::string &leaf = parts->back();
    if (type == AE_IFLNK) {
      const char *target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) return cc::fail("archive refused: a link points outside");
      if (::symlinkat(target, holder.fd, leaf.c_str()) != 0) return cc::fail("archive refused: duplicate entry");
    } else if (type == AE_IFREG) {
      const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
      // The apparent size counts, not the bytes stored: sparse members take their full size on disk for many
      // readers (and in any copy).
      const la_int64_t declared = archive_entry_size(entry);
      if (declared < 0 || static_cast<uint64_t>(declared) > budget)
        return cc::fail("archive refused: unpacks to more than allowed");
      budget -= static_cast<size_t>(declared);
      Fd out(::openat(holder.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.fd < 0) return cc::fail("archive refused: duplicate entry");
      if (auto written = write_file(reader.get(), out.fd, static_cast<uint64_t>(declared)); !written) return written;
      if (::ftruncate(out.fd, static_cast<off_t>(declared)) != 0 || ::fsync(out.fd) != 0)
        return cc::fail("install: cannot write a file");
    } else {
      return cc::fail("archive refused: an entry is neither a file, a folder nor a link");
    }
  }
  // Each link's text stayed inside; through the other links of the archive it must still do so.
  if (!links_resolve_inside(dir_fd, {})) return cc::fail("archive refused: a link points outside");
  return {};
}

namespace {

// The folder being unpacked into, for discard_unpacking at exit; `unpacking_ended` is told whenever it is cleared.
std::mutex unpacking_lock;
std::condition_variable unpacking_ended;
std::string unpacking;

void end_unpacking() {
  std::lock_guard guard(unpacking_lock);
  unpacking.clear();
  unpacking_ended.notify_all();
}

}  // namespace

void discard_unpacking() {
  // Removing the folder while files are still being written into it would leave the ones written after: the
  // unpacking is stopped first, and it removes its own folder on the way out.
  stopping.store(true);
  std::unique_lock guard(unpacking_lock);
  unpacking_ended.wait(guard, [] { return unpacking.empty(); });
}

std::optional<std::string> installed_version(const std::string &root) {
  std::error_code ec;
  const std::string target = fs::read_symlink(fs::path(root) / "current", ec).string();
  if (ec || target.rfind("versions/", 0) != 0) return std::nullopt;
  std::string name = target.substr(9);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

void tidy_install(const std::string &root, const std::string &running) {
  if (!install_writable(root)) return;
  InstallLock lock(root, false);
  if (!lock.held) return;  // another process is installing: its folders are not debris
  std::error_code ec;
  const fs::path base(root);
  const fs::path versions = base / "versions";
  // Debris of an update that was killed or quit before its swap.
  for (const auto &entry : fs::directory_iterator(base, ec))
    if (entry.path().filename().string().rfind(".current-", 0) == 0) fs::remove(entry.path(), ec);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(versions, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".incoming-", 0) == 0) {
      fs::remove_all(entry.path(), ec);
    } else {
      names.push_back(name);
    }
  }
  // Keep what starts next, what runs, and the version before the one that starts next; remove the rest.
  const auto current = installed_version(root);
  const auto anchor = parse_semver(current && parse_semver(*current) ? *current : running);
  std::optional<std::string> previous;
  std::optional<SemVer> previous_semver;
  for (const auto &name : names) {
    auto v = parse_semver(name);
    if (!v || !anchor || compare(*v, *anchor) >= 0) continue;
    if (!previous_semver || compare(*v, *previous_semver) > 0) {
      previous = name;
      previous_semver = v;
    }
  }
  bool removed = false;
  for (const auto &name : names) {
    if (name == running || (current && name == *current) || (previous && name == *previous)) continue;
    fs::remove_all(versions / name, ec);
    removed = true;
  }
  if (removed) sync_path(versions.string());
}

cc::Result<std::string> install_version(std::string_view archive, const std::string &root, const std::string &version,
                                        size_t max_bytes) {
  if (!install_writable(root)) return cc::fail("install: this installation cannot be updated by this user");
  InstallLock lock(root, true);
  if (!lock.held) return cc::fail("install: cannot lock the installation");
  const fs::path base(root);
  const fs::path versions = base / "versions";
  const std::string folder = (versions / version).string();
  // Another instance may have installed it (or something newer) while this one downloaded: never move current back.
  if (const auto current = installed_version(root)) {
    const auto ours = parse_semver(version);
    const auto theirs = parse_semver(*current);
    if (ours && theirs && compare(*ours, *theirs) == 0) return folder;
    if (ours && theirs && compare(*ours, *theirs) < 0)
      return cc::fail("install: a newer version is already installed");
  }
  std::error_code ec;
  // A folder of this version that current does not name was left by an update killed before its swap.
  fs::remove_all(folder, ec);
  std::string incoming = (versions / ".incoming-XXXXXX").string();
  {
    // Made and noted in one step, so an exit either finds it noted or has stopped it from being made.
    std::lock_guard guard(unpacking_lock);
    if (stopping.load()) return cc::fail("install: stopped as the program quit");
    if (!::mkdtemp(incoming.data())) return cc::fail("install: cannot create the unpack folder");
    unpacking = incoming;
  }
  auto discard = [&](const std::string &path) {
    fs::remove_all(path, ec);
    end_unpacking();
  };
  {
    Fd dir(::open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    cc::Status unpacked = dir.fd < 0 ? cc::fail("install: cannot open the unpack folder")
                                     : extract_archive(archive, dir.fd, max_bytes);
    // The new version must be able to start: its program is there and executable (links resolve inside).
    struct stat program;
    if (unpacked && (::fstatat(dir.fd, kProgramPath, &program, 0) != 0 || !S_ISREG(program.st_mode) ||
                     (program.st_mode & S_IXUSR) == 0))
      unpacked = cc::fail("install: the new version holds no program");
    // Version folders are readable by all, like the first one, not mkdtemp's 0700.
    if (unpacked && ::fchmod(dir.fd, 0755) != 0) unpacked = cc::fail("install: cannot set the folder's mode");
    // Everything on disk before the swap: a power loss must not leave current naming a half-written folder.
    if (unpacked && !sync_folders(dir.fd)) unpacked = cc::fail("install: cannot flush the new version");
    if (!unpacked) {
      discard(incoming);
      return unpacked.failure();
    }
  }
  {
    // Under the same lock as discard_unpacking: an exit either has the whole folder removed or finds it moved in.
    std::lock_guard guard(unpacking_lock);
    const bool quitting = stopping.load();
    if (quitting || ::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
      fs::remove_all(incoming, ec);
      unpacking.clear();
      unpacking_ended.notify_all();
      return cc::fail(quitting ? "install: stopped as the program quit" : "install: cannot move the new version into place");
    }
    unpacking.clear();
    unpacking_ended.notify_all();
  }
  if (!sync_path(versions.string())) {
    discard(folder);
    return cc::fail("install: cannot flush the new version");
  }
  // A new link beside "current", renamed over it: the swap is atomic.
  std::string link;
  for (int tries = 0;; ++tries) {
    link = (base / (".current-" + random_suffix())).string();
    if (::symlink(("versions/" + version).c_str(), link.c_str()) == 0) break;
    if (errno != EEXIST || tries > 10) {
      discard(folder);
      return cc::fail("install: cannot create the link to the new version");
    }
  }
  if (::rename(link.c_str(), (base / "current").c_str()) != 0) {
    ::unlink(link.c_str());
    discard(folder);
    return cc::fail("install: cannot switch to the new version");
  }
  sync_path(root);  // the switch is made; a failed flush here cannot be undone by reporting it
  return folder;
}

}  // namespace app_update
