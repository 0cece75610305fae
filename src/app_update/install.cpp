#include "app_update/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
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

cc::Status write_file(struct archive *reader, int fd, size_t &budget) {
  const void *block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return cc::fail("archive unreadable");
    if (size > budget) return cc::fail("archive refused: unpacks to more than allowed");
    budget -= size;
    const char *p = static_cast<const char *>(block);
    // Sparse entries give offsets; write where each block belongs.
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
      const la_int64_t declared = archive_entry_size(entry);
      if (declared < 0 || static_cast<uint64_t>(declared) > budget)
        return cc::fail("archive refused: unpacks to more than allowed");
      Fd out(::openat(holder.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.fd < 0) return cc::fail("archive refused: duplicate entry");
      if (auto written = write_file(reader.get(), out.fd, budget); !written) return written;
      if (::ftruncate(out.fd, static_cast<off_t>(declared)) != 0) return cc::fail("install: cannot write a file");
    } else {
      return cc::fail("archive refused: an entry is neither a file, a folder nor a link");
    }
  }
  return {};
}

cc::Result<std::string> install_version(std::string_view archive, const std::string &root, const std::string &version,
                                        size_t max_bytes) {
  if (!install_writable(root)) return cc::fail("install: this installation cannot be updated by this user");
  const fs::path versions = fs::path(root) / "versions";
  std::string incoming = (versions / ".incoming-XXXXXX").string();
  if (!::mkdtemp(incoming.data())) return cc::fail("install: cannot create the unpack folder");
  std::error_code ec;
  auto discard = [&](const std::string &path) { fs::remove_all(path, ec); };
  {
    Fd dir(::open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    cc::Status unpacked = dir.fd < 0 ? cc::fail("install: cannot open the unpack folder")
                                     : extract_archive(archive, dir.fd, max_bytes);
    if (!unpacked) {
      discard(incoming);
      return unpacked.failure();
    }
  }
  // The versioned name; a folder of the same version left by another process keeps its name.
  std::string name = version;
  for (int n = 1;; ++n) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, (versions / name).c_str(), RENAME_NOREPLACE) == 0) break;
    if ((errno != EEXIST && errno != ENOTEMPTY) || n > 100) {
      discard(incoming);
      return cc::fail("install: cannot move the new version into place");
    }
    name = version + "." + std::to_string(n);
  }
  const std::string folder = (versions / name).string();
  // A new link beside "current", renamed over it: the swap is atomic.
  const fs::path base(root);
  std::string link;
  for (int tries = 0;; ++tries) {
    link = (base / (".current-" + random_suffix())).string();
    if (::symlink(("versions/" + name).c_str(), link.c_str()) == 0) break;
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
  return folder;
}

}  // namespace app_update
