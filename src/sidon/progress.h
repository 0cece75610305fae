// Progress reports of a treatment. The solo treatment reports its own stages; each voice of a call reports every
// value p as "restoring" mapped into its half of the call's bar; analyses and previews report nothing.
#pragma once

#include <functional>
#include <string>

namespace sidon {

class Progress {
 public:
  using Sink = std::function<void(const std::string &stage, float progress)>;

  static Progress solo(Sink sink) { return Progress(std::move(sink), 0.0f, false); }
  // Track 1 (the host): 4 + 0.42·p; track 2 (the guest): 48 + 0.42·p.
  static Progress call_track(Sink sink, int track) {
    return Progress(std::move(sink), track == 1 ? 4.0f : 48.0f, true);
  }
  static Progress silent() { return Progress(nullptr, 0.0f, false); }

  void report(const std::string &stage, float progress) const {
    if (!sink_) return;
    if (mapped_)
      sink_("restoring", offset_ + 0.42f * progress);
    else
      sink_(stage, progress);
  }

 private:
  Progress(Sink sink, float offset, bool mapped) : sink_(std::move(sink)), offset_(offset), mapped_(mapped) {}
  Sink sink_;
  float offset_;
  bool mapped_;
};

}  // namespace sidon
