/*
 * Builds the update tests' helpers: file reading, desktop-entry escaping, base64, in-memory gzip
 * tar archives through libarchive, a node HTTPS update server and a versioned install.
 * UpdateServer's constructor makes a CA and server certificate in its temp folder, starts node
 * with them and with route, log and port files, then waits for the port file. After that, routes()
 * and requests() reach the server only through those files. make_key and sign run minisign and
 * return base64 of the files it writes.
 */
#include "tests/app_update/update_rig.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace updtest {

namespace fs = std::filesystem;

namespace {

// libarchive's write callback: appends each block to the std::string given as client data and
// reports every byte as written, so make_targz gathers the archive in memory.
la_ssize_t append(struct archive *, void *out, const void *data, size_t size) {
  static_cast<std::string *>(out)->append(static_cast<const char *>(data), size);
  return static_cast<la_ssize_t>(size);
}

bool ok_run(const std::vector<std::string> &argv) {
  auto result = rig::run(argv);
  // Names argv[0] and argv[1] in the failure, so argv must hold at least two items.
  if (result.status != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << " failed: " << result.status;
  return result.status == 0;
}

}  // namespace

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string desktop_string(std::string value) {
  // After inserting a backslash before the one found, the search resumes two places on, past the
  // pair, so the inserted one is not found again: "a\b" becomes "a\\b".
  for (size_t at = 0; (at = value.find('\\', at)) != std::string::npos; at += 2) value.insert(at, "\\");
  return value;
}

std::string base64(const std::string &bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // Leftover bytes after the full groups of three: for 5 bytes the loop takes bytes 0–2, then i is
  // 3 and i + 2 == 5, so the two-byte branch adds three characters and one '='.
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

std::string make_targz(const std::vector<Entry> &entries) {
  std::string out;
  struct archive *writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // Keeps the last block unpadded, so the output ends where the archive's data ends.
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(writer, &out, nullptr, append, nullptr);
  for (const auto &e : entries) {
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed mtime makes the archive bytes the same on every run.
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.type == 'd') {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
    } else if (e.type == 'h') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else if (e.type == 's') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.apparent));
      // A sparse entry claims `apparent` bytes but maps only one region at offset 0, as long as
      // `data`; only that data follows the header.
      archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.data.size()));
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(writer, entry);
    // Folders and links carry no data; 'h' entries are regular files with a hard link and get none
    // either.
    if (e.type == 'f' || e.type == 's') archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

UpdateServer::UpdateServer() {
  const std::string d = dir_.path();
  rig::TestCa authority(d);
  ca_file_ = authority.pem();
  if (!authority.issue(d + "/server")) {
    ADD_FAILURE() << "openssl could not make the test certificates";
    return;
  }
  std::ofstream(d + "/routes.json") << "{}";
  std::ofstream(d + "/requests.log");
  node_ = rig::Child({"node", CORVOCAST_UPDATE_SERVER, d + "/server.pem", d + "/server.key", d + "/routes.json",
                      d + "/requests.log", d + "/port"});
  // If the port file never appears, read_file yields "" and atoi gives 0, so ok() answers false.
  rig::wait_until([&] { return fs::exists(d + "/port"); }, std::chrono::seconds(30));
  port_ = std::atoi(read_file(d + "/port").c_str());
}

UpdateServer::~UpdateServer() { node_.stop(); }

void UpdateServer::routes(const json &table) {
  const std::string file = dir_.file("routes.json");
  // Written beside the table and renamed over it, so the server never reads a half-written table.
  std::ofstream(file + ".tmp") << table.dump();
  fs::rename(file + ".tmp", file);
}

std::vector<json> UpdateServer::requests() const {
  std::vector<json> out;
  std::istringstream lines(read_file(dir_.file("requests.log")));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

Key UpdateServer::make_key(const std::string &name) {
  Key key{dir_.file(name + ".pub"), dir_.file(name + ".key"), ""};
  // -W makes a key without a password, so signing later needs no input.
  ok_run({"minisign", "-G", "-W", "-p", key.pub_file, "-s", key.sec_file});
  key.pub_base64 = base64(read_file(key.pub_file));
  return key;
}

std::string UpdateServer::sign(const std::string &file, const Key &key, const std::string &trusted_comment,
                               bool legacy) {
  std::vector<std::string> argv{"minisign", "-S", "-s", key.sec_file, "-m", file, "-x", file + ".minisig", "-t",
                                trusted_comment};
  // "-l" goes right after "-S", giving the legacy signature.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  // An empty string is answered when minisign fails.
  if (!ok_run(argv)) return {};
  return base64(read_file(file + ".minisig"));
}

std::string UpdateServer::write(const std::string &name, const std::string &bytes) {
  const std::string file = dir_.file(name);
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

Install::Install() {
  fs::create_directories(dir_.path() + "/versions/1.4.3/bin");
  std::ofstream(dir_.path() + "/versions/1.4.3/bin/corvocast") << "running program";
  // A relative target, so the link still resolves if the root is moved.
  fs::create_directory_symlink("versions/1.4.3", dir_.path() + "/current");
}

std::string Install::current() const {
  std::error_code ec;
  // The error_code overload answers "" when current is missing or not a link.
  return fs::read_symlink(dir_.path() + "/current", ec).string();
}

std::vector<std::string> Install::listing() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir_.path()).string());
  // Directory order is unspecified, so the list is sorted for comparison.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace updtest
