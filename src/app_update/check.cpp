/*
 * Drives one update check from the server's answer to an installed version, reporting each step
 * through the caller's Emit. run_check holds the running flag, answers at once from a remembered
 * ready version, otherwise fetches the manifest, picks an offer above a version floor, and hands
 * it to download_and_install, which verifies the signed archive before install_version unpacks it.
 * Failure texts go to stderr and are reduced by error_key to one of three keys. run_schedule
 * repeats checks until its sleep callback answers false.
 */
#include "app_update/check.h"

#include "app_update/http.h"
#include "app_update/install.h"
#include "app_update/manifest.h"
#include "app_update/minisign.h"
#include "app_update/semver.h"

#include <cstdio>

namespace app_update {

namespace {

// Releases `running` when a check ends, on every path.
struct Running {
  std::atomic<bool> &flag;
  // The destructor clears the flag, so any early return from run_check still lets the next check
  // start.
  ~Running() { flag.store(false); }
};

// The version a trusted comment carries: the word "version:X" among its blank-separated words.
std::optional<std::string> signed_version(std::string_view comment) {
  size_t at = 0;
  while (at < comment.size()) {
    size_t end = comment.find_first_of(" \t", at);
    std::string_view word = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // For example "file:x.tgz version:1.5.0" yields "1.5.0"; the first matching word wins.
    if (word.substr(0, 8) == "version:") return std::string(word.substr(8));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

HttpOptions http_options(const Config &config, size_t max_bytes) {
  HttpOptions options;
  options.ca_file = config.ca_file;
  options.connect_timeout = config.connect_timeout;
  options.stall_timeout = config.stall_timeout;
  options.max_bytes = max_bytes;
  // The User-Agent carries the running version, e.g. "CorvoCast/1.4.3".
  options.user_agent = "CorvoCast/" + config.running_version;
  return options;
}

// Everything after "downloading": fetch, verify, install. Answers the error text or nothing.
cc::Status download_and_install(const Config &config, const PublicKey &key, const Offer &offer) {
  // Checked before downloading, so an install this user cannot write costs no transfer.
  if (!install_writable(config.install_root))
    return cc::fail("install: this installation cannot be updated by this user");
  auto signature = from_base64(offer.signature);
  if (!signature) return cc::fail("signature in the manifest is not base64");
  auto archive = http_get(offer.url, http_options(config, config.archive_max_bytes));
  if (!archive) return archive.failure();
  if (archive->status < 200 || archive->status > 299)
    return cc::fail("download answered http status " + std::to_string(archive->status));
  // The archive is checked against the signature before anything in it is used; verify answers the
  // signed comment, which carries the version.
  auto comment = verify(key, *signature, archive->body);
  if (!comment) return comment.failure();
  // The signed version must be the offered one and newer than this one: an old release, validly signed, is
  // never installed over a newer one.
  auto version = signed_version(*comment);
  auto offered = parse_semver(offer.version);
  auto signed_semver = version ? parse_semver(*version) : std::nullopt;
  if (!signed_semver || !offered || compare(*signed_semver, *offered) != 0)
    return cc::fail("verify: the signed version is not the offered one");
  if (!is_newer(*version, config.running_version)) return cc::fail("verify: the signed version is not newer");
  auto folder = install_version(archive->body, config.install_root, offer.version, config.unpacked_max_bytes);
  if (!folder) return folder.failure();
  return {};
}

}  // namespace

std::optional<std::string> UpdateStatus::ready_version() const {
  std::lock_guard guard(lock_);
  return ready_;
}

void UpdateStatus::set_ready(std::string version) {
  std::lock_guard guard(lock_);
  ready_ = std::move(version);
}

UpdateStatus &process_status() {
  static UpdateStatus status;
  return status;
}

cc::json UpdateState::to_json() const {
  cc::json out;
  auto text = [](const std::optional<std::string> &v) { return v ? cc::json(*v) : cc::json(nullptr); };
  out["status"] = status;
  out["version"] = text(version);
  out["notes"] = text(notes);
  out["error"] = text(error);
  out["requested"] = requested;
  return out;
}

std::string error_key(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](const char *word) { return lower.find(word) != std::string::npos; };
  // Verification words are tested first, so a text mentioning both a signature and a timeout maps
  // to upd.errVerify.
  if (has("signature") || has("verify")) return "upd.errVerify";
  if (has("network") || has("timed out") || has("timeout") || has("dns") || has("connect")) return "upd.errNetwork";
  return "upd.errOther";
}

void run_check(UpdateStatus &status, const Config &config, bool requested, const Emit &emit) {
  bool idle = false;
  // Only the caller that flips false to true runs; a concurrent caller sees true and leaves
  // without emitting anything.
  if (!status.running.compare_exchange_strong(idle, true)) return;
  Running release{status.running};

  auto send = [&](std::string state, std::optional<std::string> version = std::nullopt,
                  std::optional<std::string> notes = std::nullopt, std::optional<std::string> error = std::nullopt) {
    emit(UpdateState{std::move(state), std::move(version), std::move(notes), std::move(error), requested});
  };
  auto failed = [&](const std::string &text) {
    std::fprintf(stderr, "[app_update] %s\n", text.c_str());
    send("failed", std::nullopt, std::nullopt, error_key(text));
  };

  // A version this process installed earlier is reported as ready without contacting the server.
  if (auto ready = status.ready_version()) {
    send("ready", *ready);
    return;
  }
  send("checking");
  // Clears leftovers of an interrupted update before a new one starts.
  tidy_install(config.install_root, config.running_version);

  auto key = parse_public_key(config.public_key);
  if (!key) return failed(key.error());
  auto answer = http_get(update_url(config), http_options(config, config.manifest_max_bytes));
  if (!answer) return failed(answer.error());
  // A 204 answer is taken as up to date without reading any manifest.
  if (answer->status == 204) return send("up_to_date", config.running_version);
  if (answer->status != 200) return failed("update server answered http status " + std::to_string(answer->status));
  // An offer counts only when newer than both the running version and the one current names: an older program
  // still running never moves current back (the install checks again under its lock).
  std::string floor = config.running_version;
  // A current link naming something unparseable or older is ignored; running 1.4.3 with current at
  // 1.5.0 gives floor 1.5.0.
  if (auto installed = installed_version(config.install_root);
      installed && parse_semver(*installed) && is_newer(*installed, floor))
    floor = *installed;
  auto offer = read_manifest(answer->body, kPlatformKey, floor);
  if (!offer) return failed(offer.error());
  // A manifest read without error but holding no offer means nothing above the floor.
  if (!*offer) return send("up_to_date", config.running_version);

  const Offer &update = **offer;
  send("downloading", update.version, update.notes);
  if (auto done = download_and_install(config, *key, update); !done) return failed(done.error());
  // Tidied again now that current names the new version, so the kept previous version is the one
  // just below it.
  tidy_install(config.install_root, config.running_version);
  // Remembered only after the install succeeded, so later checks answer ready at once.
  status.set_ready(update.version);
  send("ready", update.version, update.notes);
}

void run_schedule(const std::function<bool(std::chrono::seconds)> &sleep, const std::function<void()> &check,
                  std::chrono::seconds first, std::chrono::seconds every) {
  // With the defaults, the first check runs 20 s after start and each later one 21600 s (6 hours)
  // after the previous one ends.
  if (!sleep(first)) return;
  for (;;) {
    check();
    if (!sleep(every)) return;
  }
}

}  // namespace app_update
