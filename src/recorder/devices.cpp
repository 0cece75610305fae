/*
 * Answers the recorder's questions about input devices through the sound server, and opens the
 * desktop's sound settings. Each public function opens its own connection with
 * connect_sound_server and matches devices by their description, not the server's internal source
 * name. The default device is the server's default source unless that source is a monitor. Gain is
 * the source volume scaled so that PA_VOLUME_NORM reads 1.0 and capped at 1. Listing and reading
 * answer nothing unless the status hook passes, while setting goes through the permission hook
 * instead.
 */
#include "recorder/devices.h"

#include <algorithm>
#include <cmath>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace recorder {

namespace {

// Only status 3 passes; with no mic_status hook the status is taken as 3, so the check passes.
bool authorised() { return (hooks().mic_status ? hooks().mic_status() : 3) == 3; }

// The first input device (not a monitor) with the given user-facing name.
std::optional<recio::SourceInfo> device_named(recio::PulseConnection &conn, const std::string &name) {
  int error = 0;
  for (auto &s : conn.input_sources(&error))
    if (s.description == name) return std::move(s);
  return std::nullopt;
}

// The server's default source name; none when it has none or does not answer.
std::optional<std::string> default_source_name(recio::PulseConnection &conn) {
  int error = 0;
  std::string name;
  if (!conn.defaults(nullptr, &name, &error) || name.empty()) return std::nullopt;
  return name;
}

// Looks the default source up by its internal name and answers its description; none when either
// query fails or the name is missing from the list.
std::optional<std::string> default_name(recio::PulseConnection &conn) {
  const auto def = default_source_name(conn);
  int error = 0;
  const auto list = conn.sources(&error);
  if (!def || !list) return std::nullopt;
  for (const auto &s : *list)
    if (s.name == *def && !s.monitor) return s.description;  // a monitor default means no input device
  return std::nullopt;
}

// Source volume as the sound settings show it: 1.0 is 100 %.
float volume_scalar(const pa_cvolume &volume) {
  // Uses the loudest channel: channels at half and full norm read 1.0, and a source boosted to 150
  // % reads 1.5 here until gain_read caps it.
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM);
}

std::optional<float> gain_read(recio::PulseConnection &conn, const std::string &name) {
  const auto source = device_named(conn, name);
  if (!source || !pa_cvolume_valid(&source->volume)) return std::nullopt;
  // The sound settings can boost a source above 100 %; the gain the page shows runs from 0 to 1.
  return std::min(volume_scalar(source->volume), 1.0f);
}

// Runs argv[0] found on PATH, with this process's environment and no shell; argv must not be
// empty. False only when posix_spawnp itself fails, so a program that starts and then exits with
// an error still counts as started. The detached thread reaps the child so it does not linger
// after exit.
bool spawn_detached(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  // The const_cast only meets posix_spawnp's signature; the strings live in the caller's vector
  // for the whole call.
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  std::thread([pid] {
    int status;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace

std::unique_ptr<recio::PulseConnection> connect_sound_server() {
  int error = 0;
  // The error code is dropped; callers see only a null pointer on failure.
  return recio::PulseConnection::connect("CorvoCast", &error);
}

// A named device that is not found falls through to the default, so a stale name records from the
// default input instead of failing.
std::optional<recio::SourceInfo> find_input(recio::PulseConnection &conn, const std::optional<std::string> &name) {
  int error = 0;
  const auto list = conn.sources(&error);
  if (name && list) {
    for (const auto &s : *list)
      if (!s.monitor && s.description == *name) return s;
  }
  const auto def = default_source_name(conn);
  if (!def) return std::nullopt;
  // Reuses the first listing when it succeeded; a failed first listing is tried once more here.
  const auto fresh = list ? list : conn.sources(&error);
  if (!fresh) return std::nullopt;
  // With no microphone the server makes an output's monitor the default source: that is no input device.
  for (const auto &s : *fresh)
    if (s.name == *def && !s.monitor) return s;
  return std::nullopt;
}

cc::json rec_devices() {
  cc::json list = cc::json::array();
  // Unauthorised and unreachable both answer the same empty array, so callers cannot tell them
  // apart.
  if (!authorised()) return list;
  auto conn = connect_sound_server();
  if (!conn) return list;
  const auto def = default_name(*conn);
  int error = 0;
  const auto sources = conn->sources(&error);
  if (!sources) return list;
  for (const auto &s : *sources) {
    if (s.monitor) continue;
    cc::json info;
    info["name"] = s.description;
    info["default"] = def && *def == s.description;
    info["sampleRate"] = s.spec.rate;
    // "gain" says whether a volume can be read, not its value; each check lists the sources again
    // through device_named.
    info["gain"] = gain_read(*conn, s.description).has_value();
    list.push_back(std::move(info));
  }
  return list;
}

std::optional<float> mic_gain_get(const std::optional<std::string> &device) {
  if (!authorised()) return std::nullopt;
  auto conn = connect_sound_server();
  if (!conn) return std::nullopt;
  // Only an absent device falls back to the default; a named device that does not exist gives none
  // through gain_read.
  const auto name = device ? device : default_name(*conn);
  if (!name) return std::nullopt;
  return gain_read(*conn, *name);
}

cc::Result<float> mic_gain_set(const std::optional<std::string> &device, double value) {
  const int status = hooks().mic_status ? hooks().mic_status() : 3;
  // Setting is gated by the permission hook rather than authorised(); with no hook installed there
  // is no check.
  if (hooks().may_open_without_asking)
    if (cc::Status allowed = hooks().may_open_without_asking(status); !allowed) return allowed.failure();
  // An unreachable sound server is no microphone.
  auto conn = connect_sound_server();
  if (!conn) return cc::fail("err.noMic");
  const auto name = device ? device : default_name(*conn);
  if (!name) return cc::fail("err.noMic");
  // NaN becomes 0 and the range is clamped: 1.7 sets 1.0, -0.2 sets 0.
  const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  const auto source = device_named(*conn, *name);
  if (!source) return cc::fail("err.gainUnsupported");
  pa_cvolume volume;
  // At least one channel, so a source reporting zero channels still gets a valid volume. Every
  // channel gets the same value: 0.5 gives lround(0.5 × 65536) = 32768, and any balance between
  // channels is lost.
  pa_cvolume_set(&volume, std::max<uint8_t>(1, source->volume.channels),
                 static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM)));
  int error = 0;
  if (!conn->set_source_volume(source->index, volume, &error)) return cc::fail("err.gainUnsupported");
  // Answers the volume read back rather than the one requested, capped at 1 like any read.
  const auto now = gain_read(*conn, *name);
  if (!now) return cc::fail("err.gainUnsupported");
  return *now;
}

cc::Status open_mic_settings(const std::optional<std::string> &pane) {
  // Any pane other than "audio", including none, opens the input devices tab.
  const bool audio = pane && *pane == "audio";
  // pavucontrol's tabs: 2 recording streams (what system-audio capture reads), 4 input devices.
  if (spawn_detached({"pavucontrol", audio ? "--tab=2" : "--tab=4"})) return {};
  // Tried only when pavucontrol could not be spawned at all.
  if (spawn_detached({"gnome-control-center", "sound"})) return {};
  return cc::fail("err.noSoundSettings");
}

}  // namespace recorder
