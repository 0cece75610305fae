#include "model_store.h"

#include "test_switches.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "app_folders.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace cck {

namespace {

// Swedish-tuned Whisper medium (KBLab) and whisper.cpp's large-v3-turbo, both quantised q5_0, each at a pinned
// commit of its repository. Every download is checked against the SHA-256 the hub states for the pinned commit
// (the linked ETag of a large file, which a commit cannot change); a file for which none is stated is refused.
// The turbo file also carries its own pins, which the hub's statement must match: 574,041,195 bytes, its
// SHA-256 (the LFS object at that commit) and the SHA-1 of whisper.cpp's model list. The Swedish file takes its
// size and SHA-256 from the hub alone; the tests serve their stand-in model under this row's names.
const ModelRow kSwedish{"KBLab/kb-whisper-medium", "medium", "ggml-model-q5_0.bin",
                        "0abe10b9d7f75d0902656e5c06c5c4d549604dc5", 0, "", "", 539};
const ModelRow kMultilingual{"ggerganov/whisper.cpp", "large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin",
                             "5359861c739e955e79d9a303bcbc70fb988958b1", 574041195,
                             "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
                             "e050f7970618a659205450ad97eb95a18d69c9ee", 574};

constexpr const char *kPublicHub = "https://huggingface.co";
constexpr long kConnectSecs = 20;
// No whisper model comes near this; a hub stating more is refused before any byte is written.
constexpr uint64_t kMaxModelBytes = uint64_t(4) << 30;
// Left free beside a download, so a model never fills the disk to the last byte.
constexpr uint64_t kFreeMargin = uint64_t(64) << 20;

std::mutex STORE_LOCK;

constexpr const char *kNoDataFolder = "no data folder (XDG_DATA_HOME and HOME are not absolute)";

std::string lower(std::string text) {
  for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_hex(const std::string &text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The folders of a row under a base folder.
std::string folder_in(const std::string &base, const ModelRow &row) {
  return base + "/models/" + row.repo + "/" + row.variant;
}
std::string legacy_folder(const std::string &base, const ModelRow &row) {
  return base + "/models/models/" + row.repo + "/" + row.variant;
}
std::string record_in(const std::string &folder, const ModelRow &row) {
  return folder + "/" + row.file + ".sha256";
}

// A row's model held across processes: an flock on the repository's folder, the parent of the model's folder (a
// removal deletes only the model folders, so the folder another process holds is never taken away). Whoever holds
// it is the only one writing the row's ".part" or moving its files; within this process STORE_LOCK comes first.
class RowLock {
 public:
  RowLock() = default;
  RowLock(const RowLock &) = delete;
  RowLock &operator=(const RowLock &) = delete;
  ~RowLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }

  // Takes the lock, waiting while another process holds it when `token` is given (until it is cancelled), else
  // only when it is free. A failure is a short English description.
  cc::Status take(const std::string &base, const ModelRow &row, const cc::CancelToken *token) {
    const std::string path = fs::path(folder_in(base, row)).parent_path().string();
    std::error_code ec;
    fs::create_directories(path, ec);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return cc::fail(std::string("cannot lock the model: ") + std::strerror(errno));
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return cc::fail(std::string("cannot lock the model: ") + std::strerror(errno));
      if (!token) return cc::fail("another download of the model runs");
      // flock cannot wait for a cancel as well: look again every few hundredths of a second.
      if (token->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
        return cc::fail("cancelled");
    }
  }

 private:
  int fd_ = -1;
};

// Whether what sits at `folder` is a complete copy of the row: the file with exactly the recorded size.
bool complete_at(const std::string &folder, const ModelRow &row) {
  std::ifstream record(record_in(folder, row));
  std::string sha;
  uint64_t size = 0;
  if (!(record >> sha >> size) || !is_hex(sha, 64)) return false;
  struct stat st {};
  const std::string file = folder + "/" + row.file;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_size) == size && size > 0 && (row.size == 0 || size == row.size);
}

struct Hasher {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> sha256{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> sha1{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Hasher() {
    EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr);
    EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr);
  }
  void update(const void *data, size_t size) {
    EVP_DigestUpdate(sha256.get(), data, size);
    EVP_DigestUpdate(sha1.get(), data, size);
  }
  static std::string hex(EVP_MD_CTX *ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }
};

bool hash_file_into(const std::string &path, Hasher &hasher, uint64_t limit) {
  FILE *in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  std::vector<char> buffer(1 << 20);
  uint64_t left = limit;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const size_t got = std::fread(buffer.data(), 1, want, in);
    if (got == 0) break;
    hasher.update(buffer.data(), got);
    left -= got;
  }
  const bool ok = left == 0 || limit == UINT64_MAX;
  std::fclose(in);
  return ok;
}

// What the hub states for the pinned file.
struct Stated {
  uint64_t size = 0;
  std::string sha256;
};

// What the hub states in the answer to HEAD: the linked ETag (the SHA-256 of a large file) and size, else the ETag
// when it is a SHA-256 and the Content-Length.
Stated stated_by(const cc::http::Response &head) {
  Stated stated;
  uint64_t content_length = 0;
  for (const auto &[header, value] : head.headers) {
    const std::string name = lower(header);
    if (name == "x-linked-etag" || (name == "etag" && stated.sha256.empty())) {
      std::string tag = value;
      if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
      tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
      tag = lower(tag);
      if (is_hex(tag, 64)) stated.sha256 = tag;
    } else if (name == "x-linked-size") {
      stated.size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "content-length") {
      content_length = std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  if (stated.size == 0 && head.status == 200) stated.size = content_length;
  return stated;
}

std::string url_of(const ModelRow &row) {
  return hub_base() + "/" + row.repo + "/resolve/" + row.revision + "/" + row.file;
}

// Settings every request to the hub shares: https (plain http only to the tests' loopback hub), the connect
// deadline, the low-speed limit and the job's cancel.
cc::http::Request hub_request(const char *method, const ModelRow &row, const cc::CancelToken &token) {
  cc::http::Request request;
  request.method = method;
  request.url = url_of(row);
  request.loopback_http = cc::test_switches_on();
  request.connect_timeout = std::chrono::seconds(kConnectSecs);
  request.stop = [&token] { return token.cancelled(); };
  return request;
}

cc::Status ask_hub(const ModelRow &row, const cc::CancelToken &token, Stated &out) {
  cc::http::Request request = hub_request("HEAD", row, token);
  request.timeout = std::chrono::seconds(60);
  const cc::http::Exchange head = cc::http::send(request);
  if (token.cancelled()) return cc::fail("cancelled");
  if (!head.complete()) return cc::fail(hub_failure(head));
  const long status = head.response.status;
  if (status != 200 && status != 302 && status != 307)
    return cc::fail("the hub answered " + std::to_string(status));
  out = stated_by(head.response);
  // The hub must state the file's SHA-256 for the pinned revision; where the row pins its own, the two agree.
  if (out.sha256.empty()) return cc::fail("the hub states no checksum for the file");
  if (row.sha256[0] && out.sha256 != row.sha256) return cc::fail("the hub states another checksum");
  if (row.size) {
    if (out.size && out.size != row.size) return cc::fail("the hub states another size");
    out.size = row.size;
  }
  if (out.size == 0) return cc::fail("the hub states no size for the file");
  return {};
}

// Fetches into the row's folder under `base`. A model already in place stays until a verified replacement is
// renamed over it.
cc::Status fetch(const std::string &base, const ModelRow &row, const cc::CancelToken &token,
                                   const std::function<void(double)> &progress) {
  Stated stated;
  if (auto asked = ask_hub(row, token, stated); !asked) return asked;
  if (stated.size > kMaxModelBytes) return cc::fail("the hub states a size beyond any speech model");

  const std::string folder = folder_in(base, row);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string final_path = folder + "/" + row.file, part = final_path + ".part", record = record_in(folder, row);

  // A ".part" left by an earlier run that ended without cleaning up (the process was killed) is continued.
  Hasher hasher;
  uint64_t offset = 0;
  struct stat st {};
  if (lstat(part.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < stated.size &&
        hash_file_into(part, hasher, static_cast<uint64_t>(st.st_size))) {
      offset = static_cast<uint64_t>(st.st_size);
    } else {
      fs::remove(part, ec);
      hasher = Hasher();
    }
  }
  struct statvfs disk {};
  if (statvfs(folder.c_str(), &disk) == 0 &&
      uint64_t(disk.f_bavail) * disk.f_frsize < stated.size - offset + kFreeMargin) {
    fs::remove(part, ec);
    return cc::fail("not enough free space for the model");
  }
  FILE *out = std::fopen(part.c_str(), offset ? "ab" : "wbx");
  if (!out) return cc::fail(std::string("cannot write the model file: ") + std::strerror(errno));

  uint64_t written = 0;
  std::chrono::steady_clock::time_point last_report{};
  double last_fraction = -1;
  cc::http::Request request = hub_request("GET", row, token);
  request.redirects = cc::http::Redirects::SameScheme;
  request.file = out;
  request.max_body = stated.size - offset;
  if (offset) request.header("Range", "bytes=" + std::to_string(offset) + "-");
  request.on_head = [&](const cc::http::Response &head, uint64_t &cap) {
    if (head.status != 200 && head.status != 206) return false;
    if (offset > 0 && head.status == 200) {
      // The server sent the whole file: start over.
      if (std::fflush(out) != 0 || ftruncate(fileno(out), 0) != 0 || std::fseek(out, 0, SEEK_SET) != 0) return false;
      hasher = Hasher();
      offset = 0;
      cap = stated.size;
    }
    return true;
  };
  request.on_body = [&](const char *data, size_t size) {
    hasher.update(data, size);
    written += size;
    // Reports at most about ten times a second and only when the fraction moved.
    const auto now = std::chrono::steady_clock::now();
    const double fraction = static_cast<double>(offset + written) / static_cast<double>(stated.size);
    if (fraction != last_fraction && now - last_report >= std::chrono::milliseconds(100) && progress) {
      last_report = now;
      last_fraction = fraction;
      progress(std::min(fraction, 1.0));
    }
  };
  const cc::http::Exchange answer = cc::http::send(request);
  const bool flushed = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  std::fclose(out);

  auto failed = [&](std::string message) -> cc::Status {
    fs::remove(part, ec);
    return cc::fail(std::move(message));
  };
  const long status = answer.response.status;
  if (token.cancelled()) return failed("cancelled");
  if (answer.status_arrived && status != 200 && status != 206)
    return failed("the hub answered " + std::to_string(status));
  if (!answer.complete()) return failed(hub_failure(answer));
  if (!flushed) return failed("cannot write the model file");
  if (offset + written != stated.size) return failed("the download is shorter than the stated size");
  if (Hasher::hex(hasher.sha256.get()) != stated.sha256) return failed("checksum mismatch");
  if (row.sha1[0] && Hasher::hex(hasher.sha1.get()) != row.sha1) return failed("checksum mismatch");

  {
    std::ofstream out_record(record + ".tmp", std::ios::trunc);
    out_record << stated.sha256 << ' ' << stated.size << '\n';
    out_record.close();
    if (!out_record) return failed("cannot write the model file");
  }
  fs::rename(record + ".tmp", record, ec);
  if (ec) return failed("cannot write the model file");
  fs::rename(part, final_path, ec);
  if (ec) return failed("cannot move the model into place");
  if (!complete_at(folder, row)) return cc::fail("the model is incomplete after the download");
  return {};
}

}  // namespace

std::string hub_failure(const cc::http::Exchange &exchange) {
  using cc::http::Ended;
  switch (exchange.ended) {
    case Ended::Stopped: return "cancelled";
    case Ended::Stalled:
    case Ended::TimedOut: return "the transfer stalled";
    case Ended::TooLarge: return "the hub sent more than the stated size";
    case Ended::Declined: return "cannot write the model file";
    case Ended::ConnectFailed: return "hub unreachable: no connection";
    case Ended::TlsRefused: return "hub unreachable: its certificate is not trusted";
    case Ended::Refused: return "hub unreachable: the address is not https";
    case Ended::RedirectRefused: return "transfer failed: a redirect leaves the hub's scheme";
    case Ended::Broken: return "transfer failed: the connection broke off";
    case Ended::Complete: break;
  }
  return "";
}

const ModelRow &model_row(const std::string &lang) {
  return lower(lang).rfind("sv", 0) == 0 ? kSwedish : kMultilingual;
}

std::string hub_base() {
  const char *custom = cc::test_env("CORVOCAST_MODEL_HUB");
  std::string base = custom ? custom : kPublicHub;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

cc::Result<std::string> own_base() {
  const auto home = cc::data_home();
  if (!home) return cc::fail(kNoDataFolder);
  const std::string base = *home + "/CorvoCast";
  std::error_code ec;
  fs::create_directories(base, ec);
  return base;
}

cc::Result<std::string> model_file(const ModelRow &row) {
  const auto base = own_base();
  if (!base) return base.failure();
  return folder_in(*base, row) + "/" + row.file;
}

namespace {

// is_cached under a known base.
bool cached_in(const std::string &base, const ModelRow &row) {
  const std::string target = folder_in(base, row);
  if (complete_at(target, row)) return true;
  const std::string legacy = legacy_folder(base, row);
  if (!complete_at(legacy, row)) return false;
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  fs::remove_all(target, ec);
  fs::rename(legacy, target, ec);
  return complete_at(target, row);
}

std::optional<std::string> recorded_sha256(const std::string &folder, const ModelRow &row) {
  std::ifstream record(record_in(folder, row));
  std::string sha;
  if (!(record >> sha) || !is_hex(sha, 64)) return std::nullopt;
  return sha;
}

}  // namespace

bool is_cached(const ModelRow &row) {
  const auto base = own_base();
  return base && cached_in(*base, row);
}

cc::Result<std::string> file_sha256(const std::string &path) {
  Hasher hasher;
  if (!hash_file_into(path, hasher, UINT64_MAX)) return cc::fail("cannot read " + path);
  return Hasher::hex(hasher.sha256.get());
}

cc::Status download_model(const ModelRow &row, const cc::CancelToken &token, const std::function<void(double)> &progress) {
  std::lock_guard<std::mutex> guard(STORE_LOCK);
  const auto base = own_base();
  if (!base) return base.failure();
  RowLock held;
  if (auto locked = held.take(*base, row, &token); !locked) return locked;
  if (token.cancelled()) return cc::fail("cancelled");
  // Another download (of this process or another) may have finished while this one waited: its model is the
  // answer.
  if (cached_in(*base, row)) return {};
  return fetch(*base, row, token, progress);
}

cc::Status ensure_intact(const ModelRow &row, const cc::CancelToken &token) {
  std::lock_guard<std::mutex> guard(STORE_LOCK);
  const auto base = own_base();
  if (!base) return base.failure();
  RowLock held;
  if (auto locked = held.take(*base, row, &token); !locked) return locked;
  const std::string folder = folder_in(*base, row), file = folder + "/" + row.file;
  if (cached_in(*base, row)) {
    const auto recorded = recorded_sha256(folder, row);
    const auto actual = file_sha256(file);
    if (recorded && actual && *recorded == *actual) return {};
    // Changed since it was verified: only such a copy is ever thrown away.
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(record_in(folder, row), ec);
  }
  return fetch(*base, row, token, {});
}

std::vector<std::string> own_model_folders() {
  std::vector<std::string> folders;
  const auto base = own_base();
  if (!base) return folders;
  for (const ModelRow *row : {&kSwedish, &kMultilingual})
    for (const std::string &folder : {folder_in(*base, *row), legacy_folder(*base, *row)})
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  return folders;
}

uint64_t models_bytes() {
  uint64_t total = 0;
  for (const std::string &folder : own_model_folders()) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

bool remove_models() {
  if (speech_job_running()) return false;
  std::unique_lock<std::mutex> guard(STORE_LOCK, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  // Nor while another process downloads either model.
  const auto base = own_base();
  RowLock swedish, multilingual;
  if (base && (!swedish.take(*base, kSwedish, nullptr) || !multilingual.take(*base, kMultilingual, nullptr)))
    return false;
  bool ok = true;
  for (const std::string &folder : own_model_folders()) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) continue;
    fs::remove_all(folder, ec);
    if (ec) ok = false;
  }
  return ok;
}

}  // namespace cck
