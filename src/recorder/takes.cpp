/*
 * Names, marks, repairs and lists the files of a take. A take group is a microphone take
 * rec_N.wav, with an optional far-side rec_N_remote.wav and rough mix rec_N_mix.wav. A group is
 * kept for recovery while either take has a sibling ".recovery" marker. recoverable_recordings
 * scans the recordings folder, repairs interrupted headers with repair_interrupted_wav, and lists
 * marked microphone takes newest first; acknowledge_recovery deletes those markers. During a call,
 * keep_call_starts overwrites the microphone take's marker with both start times once they are
 * known.
 */
#include "recorder/takes.h"

#include "recorder/native.h"
#include "recorder/wav_file.h"
#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace recorder {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path &p) { return cc::utf8_sanitize(p.native()); }

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// stat follows links, so a marker reached through a link counts, and a dangling link does not.
bool exists_following_links(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string number_text(double v) {
  // Non-finite values become JSON null.
  if (!std::isfinite(v)) return "null";
  char buf[400];
  // Below 1e16, fixed notation avoids exponents: 1500 gives 1500.0 and 2.5 stays 2.5. Larger
  // magnitudes use the shortest form, so 1e20 gives 1e+20, which needs no ".0".
  const auto r = std::fabs(v) < 1e16 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                     : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::optional<std::string> read_small_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or device is no marker
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A read error at any point discards everything read so far.
  if (n < 0) return std::nullopt;
  return text;
}

bool pwrite32(int fd, uint32_t v, off_t at) {
  // Least significant byte first, as RIFF size fields are stored.
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return ::pwrite(fd, b, 4, at) == 4;
}

// The microphone take of the group that a take file, far-side take or rough mix belongs to.
std::string group_mic_take(const std::string &path) {
  // rec_7_remote.wav and rec_7_mix.wav both map to rec_7.wav. Any other path, a microphone take
  // included, maps to itself.
  if (path.size() > 10 && ends_with(path, "_remote.wav")) return path.substr(0, path.size() - 11) + ".wav";
  if (path.size() >= 8 && ends_with(path, "_mix.wav")) return path.substr(0, path.size() - 8) + ".wav";
  return path;
}

uint64_t modified_ms(const std::string &path) {
  struct stat st;
  // A missing file or a time before the epoch gives 0, which sorts such takes last.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace

std::optional<fs::path> recordings_dir() {
  const auto data = hooks().data_dir ? hooks().data_dir() : std::nullopt;
  if (!data) return std::nullopt;
  return *data / "recordings";
}

std::string mic_take_name(uint64_t n) { return "rec_" + std::to_string(n) + ".wav"; }
std::string remote_take_name(uint64_t n) { return "rec_" + std::to_string(n) + "_remote.wav"; }

std::string recovery_marker(const std::string &take_path) { return take_path + ".recovery"; }

namespace {

std::string stretches_text(const char *key, const std::vector<LostStretch> &lost) {
  // An empty list adds nothing, so the key is left out. Otherwise the text begins with the comma
  // that joins it to the fields before it.
  if (lost.empty()) return {};
  std::string text = ",\"" + std::string(key) + "\":[";
  for (size_t i = 0; i < lost.size(); ++i)
    text += (i ? ",{\"atSecs\":" : "{\"atSecs\":") + number_text(lost[i].at_secs) + ",\"secs\":" +
            number_text(lost[i].secs) + "}";
  return text + "]";
}

}  // namespace

std::string starts_marker(double mic_start_ms, double remote_start_ms, const std::vector<LostStretch> &lost,
                          const std::vector<LostStretch> &remote_lost) {
  // starts_marker(1500, 2000.25) gives {"micStartMs":1500.0,"remoteStartMs":2000.25}.
  return "{\"micStartMs\":" + number_text(mic_start_ms) + ",\"remoteStartMs\":" + number_text(remote_start_ms) +
         stretches_text("lostAudio", lost) + stretches_text("remoteLostAudio", remote_lost) + "}";
}

std::string starts_marker(double mic_start_ms, double remote_start_ms, const TakeFlags &flags) {
  return starts_marker(mic_start_ms, remote_start_ms, flags.lost.all(), flags.remote_lost.all());
}

std::string far_side_name(const std::string &take_path) {
  std::string stem = take_path;
  while (ends_with(stem, ".wav")) stem.resize(stem.size() - 4);
  return stem + "_remote.wav";
}

bool write_marker(const std::string &take_path, const std::string &text) {
  const std::string marker = recovery_marker(take_path);
  // O_NOFOLLOW refuses a link at the marker's name, O_TRUNC drops the old content, and O_NONBLOCK
  // keeps a FIFO from stalling the open.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close runs even when the write fell short.
  return ::close(fd) == 0 && ok;
}

void remove_file(const std::string &path) {
  struct stat st;
  // lstat keeps links from being followed and leaves folders and special files in place.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

bool take_is_kept(const std::string &path) {
  const std::string mic = group_mic_take(path);
  // For rec_7_mix.wav the group take is rec_7.wav, so either rec_7.wav.recovery or
  // rec_7_remote.wav.recovery keeps the mix.
  return exists_following_links(recovery_marker(mic)) || exists_following_links(recovery_marker(far_side_name(mic)));
}

uint64_t free_bytes(const std::string &folder) {
  // An embedded NUL would cut the path short in the C call.
  if (folder.find('\0') != std::string::npos) return 0;
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  // The 128-bit product cannot overflow and is clamped to the 64-bit range.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

cc::Result<bool> repair_interrupted_wav(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return cc::fail("err.openFailed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return cc::fail("err.openFailed");
  // A special file is left alone and reported as unchanged, not as an error.
  if (!S_ISREG(st.st_mode)) return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // Files under 45 bytes are left alone, as are files whose RIFF size, length minus 8, would not
  // fit 32 bits.
  if (length < 45 || length - 8 > 0xFFFFFFFFull) return false;
  unsigned char probe[12];
  // Only checks that the first 12 bytes can be read; a shorter read is err.badAudio.
  if (::pread(fd, probe, sizeof probe, 0) != static_cast<ssize_t>(sizeof probe)) return cc::fail("err.badAudio");
  const auto header = take_header(fd);
  // take_header rejects RF64 and headers whose data starts past kTakeHeaderLimit; such files count
  // as unchanged.
  if (!header) return false;
  // A frame of at least one byte: a header that states none still gets its sizes.
  const uint64_t block_align = header->block_align > 0 ? header->block_align : 1;
  const uint64_t data_start = header->data_offset;
  // The data must start before the end of the file, and its size must fit the 32-bit field.
  if (length <= data_start || length - data_start >= (1ull << 32)) return false;
  const uint64_t available = length - data_start;
  // Only whole sample frames count: a frame cut short by the crash is left outside the data chunk.
  const uint64_t whole = available - available % block_align;
  // The size field as it stands; outside RF64 only 0xFFFFFFFF is left unstated.
  const uint64_t stated = header->data_size.value_or(0xFFFFFFFFu);
  // A size that matches with or without the partial frame is left as it is. A stated 0 or
  // 0xFFFFFFFF is rewritten.
  if (stated == available || stated == whole) return false;
  // The RIFF size at offset 4 becomes 44 - 8 + 956 = 992 in that example. The data size sits in
  // the four bytes before the data, and fsync makes both durable before success is reported.
  if (!pwrite32(fd, static_cast<uint32_t>(data_start - 8 + whole), 4) ||
      !pwrite32(fd, static_cast<uint32_t>(whole), static_cast<off_t>(data_start - 4)) || ::fsync(fd) != 0)
    return cc::fail("err.saveFailed");
  // The take keeps the time of its last recorded write: the recovery list shows when it was recorded, not when
  // it was repaired.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
  // An existing marker is kept, so start times written earlier are not replaced by "interrupted".
  if (!exists_following_links(recovery_marker(path)) && !write_marker(path, "interrupted\n"))
    return cc::fail("err.saveFailed");
  return true;
}

cc::Result<cc::json> recoverable_recordings() {
  const auto dir = recordings_dir();
  if (!dir) return cc::fail("err.noHome");
  std::vector<fs::path> takes;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  // A missing or unreadable folder gives an empty list, not an error.
  if (ec) return cc::json::array();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Takes are regular files: a FIFO, device or link named like one is no take.
    std::error_code kind;
    if (it->path().extension() == ".wav" && it->symlink_status(kind).type() == fs::file_type::regular)
      takes.push_back(it->path());
  }
  // Sorted by path so that equal modification times keep a fixed order in the stable sort below.
  std::sort(takes.begin(), takes.end());

  // The take being recorded is not interrupted: neither repaired nor offered.
  std::set<std::string> busy;
  // Keyed by group microphone take, so every file of the take in progress is skipped.
  for (const auto &p : recorder().busy_paths()) busy.insert(group_mic_take(p));
  auto is_busy = [&](const fs::path &p) { return busy.count(group_mic_take(p.native())) > 0; };

  for (const auto &take : takes) {
    // Far-side takes are repaired too; rough mixes are not.
    if (is_busy(take) || take.filename().native().find("_mix.") != std::string::npos) continue;
    // A take whose sizes cannot be mended is still listed below if its header reads; the repair is best effort.
    (void)repair_interrupted_wav(take.native());
  }

  struct Entry {
    uint64_t modified;
    cc::json json;
  };
  std::vector<Entry> entries;
  for (const auto &take : takes) {
    if (is_busy(take)) continue;
    const std::string name = take.filename().native();
    const bool valid_name = cc::utf8_sanitize(name) == name;
    // A name that sanitizing would alter skips this test and stays listed.
    if (valid_name && (name.find("_remote.") != std::string::npos || name.find("_mix.") != std::string::npos))
      continue;
    const std::string path = take.native();
    const std::string far = far_side_name(path);
    // A take is listed only when its own marker or the far side's marker exists.
    if (!exists_following_links(recovery_marker(path)) && !exists_following_links(recovery_marker(far))) continue;
    cc::json marker = nullptr;
    // Only the microphone take's marker is parsed. An "interrupted" marker yields no object, and
    // then no start times are copied.
    if (const auto text = read_small_file(recovery_marker(path)))
      marker = cc::parse_json(*text);
    const auto info = read_wav_info(path);
    if (!info) continue;
    // read_wav_info guarantees whole-byte sample sizes and at least one channel. 956 bytes of
    // 16-bit stereo give 478 samples and 239 frames. A rate of 0 is divided as 1.
    const uint64_t samples = info->data_bytes / (info->bits / 8);
    const uint64_t frames = samples / info->channels;
    const float duration = static_cast<float>(frames) / static_cast<float>(info->rate == 0 ? 1 : info->rate);
    cc::json j;
    j["path"] = path_text(take);
    if (exists_following_links(far)) j["remotePath"] = cc::utf8_sanitize(far);
    j["durationSecs"] = cc::json_f32(duration);
    const uint64_t modified = modified_ms(path);
    j["modifiedMs"] = modified;
    for (const char *key : {"micStartMs", "remoteStartMs"}) {
      // Only numeric values are copied, so a marker with other content simply omits these keys.
      if (marker.is_object() && marker.contains(key) && marker[key].is_number()) j[key] = marker[key].get<double>();
    }
    entries.push_back({modified, std::move(j)});
  }
  // Newest first. Equal times keep path order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry &a, const Entry &b) { return a.modified > b.modified; });
  cc::json list = cc::json::array();
  for (auto &e : entries) list.push_back(std::move(e.json));
  return list;
}

bool path_inside(const fs::path &path, const fs::path &folder) {
  // Any ".." anywhere rejects the path, since this comparison is lexical only.
  for (const auto &part : path)
    if (part == "..") return false;
  auto p = path.begin();
  // Compares component by component: /d/rec/x.wav lies inside /d/rec/, /d/rec2/x does not, and the
  // folder counts as inside itself.
  for (const auto &part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

void acknowledge_recovery(const std::string &path) {
  const auto dir = recordings_dir();
  if (!dir || !path_inside(path, *dir)) return;
  remove_file(recovery_marker(path));
  remove_file(recovery_marker(far_side_name(path)));
}

void keep_call_starts(std::string mic_path, bool native_mic, std::shared_ptr<TakeFlags> flags) {
  // Polls every 100 ms for 600 rounds, about a minute, then gives up without writing.
  for (int poll = 0; poll < 600; ++poll) {
    if (flags->stop.load()) return;
    const double mic = native_mic ? native().vpmic_start_ms() : flags->mic_start_ms.load();
    const double remote = native().tap_start_ms();
    // A start time of 0 or below means it is not known yet.
    if (mic > 0 && remote > 0) {
      // Overwrites any marker already there and includes the lost stretches recorded so far.
      write_marker(mic_path, starts_marker(mic, remote, *flags));
      // A take cancelled meanwhile leaves no marker behind.
      if (flags->stop.load() && !exists_following_links(mic_path)) remove_file(recovery_marker(mic_path));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace recorder
