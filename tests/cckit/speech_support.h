// Shared by the speech tests: the weight-less whisper fixture, a private data folder, the hub stand-in serving
// the fixture, and the progress callback's record.
#pragma once

#include "tests/cckit/model_hub.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cckit.h"

namespace speechtest {

using json = nlohmann::json;

inline const std::string kFixture = CORVOCAST_FIXTURES "/whisper/for-tests-ggml-tiny.bin";
// Where the Swedish row's file lands under the data folder.
inline const std::string kSwedishFile = "CorvoCast/models/KBLab/kb-whisper-medium/medium/ggml-model-q5_0.bin";
inline const std::string kSwedishPath = "/KBLab/kb-whisper-medium/resolve/0abe10b9d7f75d0902656e5c06c5c4d549604dc5/ggml-model-q5_0.bin";

inline json reply(char *text) {
  json value = json::parse(text ? text : "null", nullptr, false);
  cck_free(text);
  return value;
}

inline std::string sha256_of(const std::string &path) {
  const auto out = rig::run({"sha256sum", path}).out;
  return out.substr(0, 64);
}

// Every regular file below a folder (relative paths).
inline std::vector<std::string> files_below(const std::string &folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), folder).string());
  return out;
}

// The progress callback's calls, in order.
struct ProgressLog {
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<float> &values() {
    static std::vector<float> v;
    return v;
  }
  static void record(float fraction) {
    std::lock_guard<std::mutex> guard(lock());
    values().push_back(fraction);
  }
  static std::vector<float> take() {
    std::lock_guard<std::mutex> guard(lock());
    auto out = values();
    values().clear();
    return out;
  }
};

// A data folder of its own and a hub serving the fixture; skips the test when the fixture is absent.
class SpeechFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFixture)) GTEST_SKIP() << "the whisper test model is absent: " << kFixture;
    model_ = hub::read_file(kFixture);
    hub_ = std::make_unique<hub::ModelHub>(model_, sha256_of(kFixture));
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    ::setenv("CORVOCAST_TEST_HOOKS", "1", 1);
    ::setenv("CORVOCAST_MODEL_HUB", hub_->url().c_str(), 1);
    ProgressLog::take();
  }
  void TearDown() override {
    cck_free(cck_models_remove());
    ::unsetenv("CORVOCAST_MODEL_HUB");
    ::unsetenv("CORVOCAST_TEST_HOOKS");
  }
  std::string model_path() const { return data_.path() + "/" + kSwedishFile; }
  json download(const char *lang = "sv") {
    return reply(cck_stt_download(json{{"lang", lang}}.dump().c_str(), ProgressLog::record));
  }

  rig::TempDir data_;
  std::string model_;
  std::unique_ptr<hub::ModelHub> hub_;
};

}  // namespace speechtest
