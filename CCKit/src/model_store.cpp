#include "model_store.h"

#include "test_switches.h"
#include "version.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Below 1 KiB/s for this long, a transfer counts as stalled.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSecs = 20;
constexpr long kConnectSecs = 20;

std::mutex STORE_LOCK;

std::string lower(std::string text) {
  for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_hex(const std::string &text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string legacy_folder(const ModelRow &row) {
  return own_base() + "/models/models/" + row.repo + "/" + row.variant;
}

// Whether what sits at `folder` is a complete copy of the row: the file with exactly the recorded size.
bool complete_at(const std::string &folder, const ModelRow &row) {
  std::ifstream record(folder + "/" + row.file + ".sha256");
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

struct HeadState {
  Stated stated;
  uint64_t content_length = 0;
};

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto *state = static_cast<HeadState *>(user);
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  const std::string name = lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  auto trim = [](std::string &text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
  };
  trim(value);
  if (name == "x-linked-etag" || (name == "etag" && state->stated.sha256.empty())) {
    std::string tag = value;
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
    tag = lower(tag);
    if (is_hex(tag, 64)) state->stated.sha256 = tag;
  } else if (name == "x-linked-size") {
    state->stated.size = std::strtoull(value.c_str(), nullptr, 10);
  } else if (name == "content-length") {
    state->content_length = std::strtoull(value.c_str(), nullptr, 10);
  }
  return size * count;
}

size_t discard_body(char *, size_t size, size_t count, void *) { return size * count; }

bool loopback_http(const std::string &url) {
  for (const char *prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                             "http://[::1]:", "http://[::1]/"})
    if (url.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string url_of(const ModelRow &row) {
  return hub_base() + "/" + row.repo + "/resolve/" + row.revision + "/" + row.file;
}

// Settings every request shares: allowed protocols (https; plain http only for a configured loopback hub),
// time-outs and the low-speed limit.
void common_options(CURL *curl, const std::string &url) {
  const char *protocols = loopback_http(hub_base()) ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSecs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSecs);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "CorvoCast/" CC_VERSION);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
}

std::optional<DownloadError> ask_hub(const ModelRow &row, const JobToken &token, Stated &out) {
  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return DownloadError{"no HTTP client"};
  HeadState state;
  common_options(curl.get(), url_of(row));
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION,
                   +[](void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     return static_cast<const JobToken *>(user)->cancelled() ? 1 : 0;
                   });
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &token);
  const CURLcode code = curl_easy_perform(curl.get());
  if (token.cancelled()) return DownloadError{"cancelled"};
  if (code != CURLE_OK) return DownloadError{std::string("hub unreachable: ") + curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && status != 302 && status != 307)
    return DownloadError{"the hub answered " + std::to_string(status)};
  out = state.stated;
  if (out.size == 0 && status == 200) out.size = state.content_length;
  // The hub must state the file's SHA-256 for the pinned revision; where the row pins its own, the two agree.
  if (out.sha256.empty()) return DownloadError{"the hub states no checksum for the file"};
  if (row.sha256[0] && out.sha256 != row.sha256) return DownloadError{"the hub states another checksum"};
  if (row.size) {
    if (out.size && out.size != row.size) return DownloadError{"the hub states another size"};
    out.size = row.size;
  }
  if (out.size == 0) return DownloadError{"the hub states no size for the file"};
  return std::nullopt;
}

struct Transfer {
  FILE *out = nullptr;
  Hasher *hasher = nullptr;
  uint64_t offset = 0;  // bytes already in the ".part" file when this transfer began
  uint64_t written = 0;
  uint64_t expected = 0;
  bool overflow = false;
  bool restart = false;  // the server ignored the range: the ".part" file was emptied
  long status = 0;
  CURL *curl = nullptr;
  const JobToken *token = nullptr;
  const std::function<void(double)> *progress = nullptr;
  std::chrono::steady_clock::time_point last_report{};
  double last_fraction = -1;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  if (t->status == 0) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->offset > 0 && t->status == 200) {
      // The server sent the whole file: start over.
      if (std::fflush(t->out) != 0 || ftruncate(fileno(t->out), 0) != 0 || std::fseek(t->out, 0, SEEK_SET) != 0)
        return 0;
      *t->hasher = Hasher();
      t->offset = 0;
      t->restart = true;
    }
    if (t->status != 200 && t->status != 206) return 0;
  }
  if (t->offset + t->written + bytes > t->expected) {
    t->overflow = true;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, t->out) != bytes) return 0;
  t->hasher->update(data, bytes);
  t->written += bytes;
  return bytes;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *t = static_cast<Transfer *>(user);
  if (t->token->cancelled()) return 1;
  // Reports at most about ten times a second and only when the fraction moved.
  const auto now = std::chrono::steady_clock::now();
  const double fraction = static_cast<double>(t->offset + t->written) / static_cast<double>(t->expected);
  if (fraction != t->last_fraction && now - t->last_report >= std::chrono::milliseconds(100) && *t->progress) {
    t->last_report = now;
    t->last_fraction = fraction;
    (*t->progress)(std::min(fraction, 1.0));
  }
  return 0;
}

std::optional<DownloadError> fetch(const ModelRow &row, const JobToken &token,
                                   const std::function<void(double)> &progress) {
  Stated stated;
  if (auto error = ask_hub(row, token, stated)) return error;

  const std::string folder = model_folder(row);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string final_path = model_file(row), part = final_path + ".part";
  fs::remove(final_path, ec);
  fs::remove(checksum_file(row), ec);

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
  FILE *out = std::fopen(part.c_str(), offset ? "ab" : "wbx");
  if (!out) return DownloadError{std::string("cannot write the model file: ") + std::strerror(errno)};

  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  Transfer t;
  t.out = out;
  t.hasher = &hasher;
  t.offset = offset;
  t.expected = stated.size;
  t.curl = curl.get();
  t.token = &token;
  t.progress = &progress;
  common_options(curl.get(), url_of(row));
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  const std::string range = std::to_string(offset) + "-";
  if (offset) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
  const CURLcode code = curl_easy_perform(curl.get());
  long status = t.status;
  if (status == 0) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const bool flushed = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  std::fclose(out);

  auto failed = [&](std::string message) -> std::optional<DownloadError> {
    fs::remove(part, ec);
    return DownloadError{std::move(message)};
  };
  if (token.cancelled()) return failed("cancelled");
  if (status != 200 && status != 206) return failed("the hub answered " + std::to_string(status));
  if (t.overflow) return failed("the hub sent more than the stated size");
  if (code == CURLE_OPERATION_TIMEDOUT) return failed("the transfer stalled");
  if (code != CURLE_OK) return failed(std::string("transfer failed: ") + curl_easy_strerror(code));
  if (!flushed) return failed("cannot write the model file");
  if (t.offset + t.written != stated.size) return failed("the download is shorter than the stated size");
  if (Hasher::hex(hasher.sha256.get()) != stated.sha256) return failed("checksum mismatch");
  if (row.sha1[0] && Hasher::hex(hasher.sha1.get()) != row.sha1) return failed("checksum mismatch");

  {
    std::ofstream record(checksum_file(row) + ".tmp", std::ios::trunc);
    record << stated.sha256 << ' ' << stated.size << '\n';
    record.close();
    if (!record) return failed("cannot write the model file");
  }
  fs::rename(checksum_file(row) + ".tmp", checksum_file(row), ec);
  if (ec) return failed("cannot write the model file");
  fs::rename(part, final_path, ec);
  if (ec) return failed("cannot move the model into place");
  if (!complete_at(folder, row)) return DownloadError{"the model is incomplete after the download"};
  return std::nullopt;
}

}  // namespace

const ModelRow &model_row(const std::string &lang) {
  return lower(lang).rfind("sv", 0) == 0 ? kSwedish : kMultilingual;
}

std::string hub_base() {
  const char *custom = cc::test_env("CORVOCAST_MODEL_HUB");
  std::string base = custom ? custom : kPublicHub;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string own_base() {
  std::string base;
  const char *xdg = std::getenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') base = std::string(xdg) + "/CorvoCast";
  else if (home && home[0] == '/') base = std::string(home) + "/.local/share/CorvoCast";
  else base = (fs::temp_directory_path() / "CorvoCast").string();
  std::error_code ec;
  fs::create_directories(base, ec);
  return base;
}

std::string model_folder(const ModelRow &row) {
  return own_base() + "/models/" + row.repo + "/" + row.variant;
}
std::string model_file(const ModelRow &row) { return model_folder(row) + "/" + row.file; }
std::string checksum_file(const ModelRow &row) { return model_file(row) + ".sha256"; }

bool is_cached(const ModelRow &row) {
  const std::string target = model_folder(row);
  if (complete_at(target, row)) return true;
  const std::string legacy = legacy_folder(row);
  if (!complete_at(legacy, row)) return false;
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  fs::remove_all(target, ec);
  fs::rename(legacy, target, ec);
  return complete_at(target, row);
}

std::optional<std::string> recorded_sha256(const ModelRow &row) {
  std::ifstream record(checksum_file(row));
  std::string sha;
  if (!(record >> sha) || !is_hex(sha, 64)) return std::nullopt;
  return sha;
}

std::optional<std::string> file_sha256(const std::string &path) {
  Hasher hasher;
  if (!hash_file_into(path, hasher, UINT64_MAX)) return std::nullopt;
  return Hasher::hex(hasher.sha256.get());
}

std::optional<DownloadError> download_model(const ModelRow &row, const JobToken &token,
                                            const std::function<void(double)> &progress) {
  std::lock_guard<std::mutex> guard(STORE_LOCK);
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return DownloadError{"no HTTP client"};
  return fetch(row, token, progress);
}

std::vector<std::string> own_model_folders() {
  std::vector<std::string> folders;
  for (const ModelRow *row : {&kSwedish, &kMultilingual})
    for (const std::string &folder : {model_folder(*row), legacy_folder(*row)})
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
  if (JobSlot::shared().busy()) return false;
  std::unique_lock<std::mutex> guard(STORE_LOCK, std::try_to_lock);
  if (!guard.owns_lock()) return false;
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
