// What the done card's player needs before it can sound: an m4a export of 30 s and of 60 minutes (by default;
// minutes as arguments) is written as a save writes it, served by the window's media server, and the bench prints
// where its index and its audio lie, how many bytes a player reading from the start must fetch before the first
// audio byte (the index first: a few kilobytes; the index last: the whole file), and how long the media server
// takes to answer the player's first range with all of them, against the same request for the whole file.
#include "exports/exports.h"
#include "shell/media_server.h"
#include "tests/rig/rig.h"

#include <glib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

struct Layout {
  uint64_t index_at = 0, index_size = 0, audio_at = 0, size = 0;
  bool index_first = false;
};

Layout layout_of(const std::string &path) {
  Layout out;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  out.size = uint64_t(in.tellg());
  for (uint64_t at = 0; at + 8 <= out.size;) {
    unsigned char head[16];
    in.seekg(std::streamoff(at));
    in.read(reinterpret_cast<char *>(head), 16);
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | head[i];
    uint64_t header = 8;
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
      header = 16;
    } else if (size == 0) {
      size = out.size - at;
    }
    const std::string type(reinterpret_cast<char *>(head) + 4, 4);
    if (type == "moov") {
      out.index_at = at;
      out.index_size = size;
    }
    if (type == "mdat") {
      out.audio_at = at + header;
      out.index_first = out.index_size > 0;
    }
    if (size < 8) break;
    at += size;
  }
  return out;
}

// Seconds for curl to fetch `range` of `url` while this thread runs the media server's loop.
double fetch_seconds(const std::string &url, const std::string &range) {
  const auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    return rig::run({"curl", "-s", "-o", "/dev/null", "--max-time", "120", "-H", "Range: bytes=" + range, url});
  });
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  const auto result = done.get();
  if (result.status != 0) std::fprintf(stderr, "curl failed for %s\n", range.c_str());
  return rig::seconds_since(start);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<double> minutes;
  for (int i = 1; i < argc; ++i) minutes.push_back(std::atof(argv[i]));
  if (minutes.empty()) minutes = {0.5, 60};
  rig::TempDir dir;
  shell::MediaServer media;
  if (!media.start()) {
    std::fprintf(stderr, "the media server did not start\n");
    return 1;
  }
  media.scope().allow_folder(dir.path());
  for (double m : minutes) {
    // Speech-like: a voiced tone that comes and goes, so the encoder has real work.
    std::vector<float> talk(size_t(m * 60 * 48000));
    for (size_t i = 0; i < talk.size(); ++i)
      talk[i] = float(0.3 * std::sin(double(i) * 2 * M_PI * 180 / 48000) * (0.5 + 0.5 * std::sin(double(i) * 2 * M_PI * 3 / 48000)));
    const auto started = std::chrono::steady_clock::now();
    const auto saved = exports::export_atomic(talk, 48000, dir.file("Episode.m4a"), "m4a", 192);
    if (!saved) {
      std::fprintf(stderr, "export failed: %s\n", saved.error().c_str());
      return 1;
    }
    const double export_seconds = rig::seconds_since(started);
    const Layout l = layout_of(*saved);
    const auto url = media.url_for(*saved);
    const uint64_t needed = l.index_first ? l.audio_at + 64 * 1024 : l.size;  // the index and the first audio
    const double first = fetch_seconds(*url, "0-" + std::to_string(needed - 1));
    const double whole = fetch_seconds(*url, "0-");
    std::printf("%6.1f min  file %8.1f MiB  exported in %6.2f s\n", m, double(l.size) / 1048576.0, export_seconds);
    std::printf("           index %s: moov at %llu (%llu bytes), audio from byte %llu\n",
                l.index_first ? "before the audio" : "AFTER the audio", (unsigned long long)l.index_at,
                (unsigned long long)l.index_size, (unsigned long long)l.audio_at);
    std::printf("           bytes before the player can sound: %llu = %.4f %% of the file\n",
                (unsigned long long)needed, 100.0 * double(needed) / double(l.size));
    std::printf("           first range served in %.3f s; the whole file in %.3f s (ratio %.4f; goal: sounds within 2 s)\n",
                first, whole, first / whole);
    std::remove(saved->c_str());
  }
  return 0;
}
