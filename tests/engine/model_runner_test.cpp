// The model runner against stand-in models: compute-unit parsing, the window's data path, and every way a model
// answer is refused.
#include "model_runner/model_runner.h"
#include "tests/engine/standin_models.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using model_runner::ComputeUnits;

// Only the exact lowercase words "cpu", "all" and "ane" choose their units. Any other value falls
// back to CpuAndGpu: uppercase, a trailing space, empty, "gpu", or the variable being unset.
TEST(ComputeUnits, ExactWordsOnly) {
  struct Case {
    const char *value;  // nullptr: unset
    ComputeUnits expected;
  };
  const Case cases[] = {
      {"cpu", ComputeUnits::CpuOnly},          {"all", ComputeUnits::All},
      {"ane", ComputeUnits::CpuAndNeuralEngine}, {"CPU", ComputeUnits::CpuAndGpu},
      {"cpu ", ComputeUnits::CpuAndGpu},       {"", ComputeUnits::CpuAndGpu},
      {"gpu", ComputeUnits::CpuAndGpu},        {nullptr, ComputeUnits::CpuAndGpu},
  };
  for (const Case &c : cases) {
    if (c.value)
      ::setenv("CORVOCAST_COMPUTE", c.value, 1);
    else
      ::unsetenv("CORVOCAST_COMPUTE");
    // The streamed value names the failing case. The variable is unset after the loop so that
    // later tests start without it.
    EXPECT_EQ(model_runner::compute_units(), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("CORVOCAST_COMPUTE");
}

// Features with a distinct value in every position, so a misplaced row or column shows.
std::vector<float> numbered_features() {
  std::vector<float> f(model_runner::kFeatureValues);
  // The pattern repeats every 2011 positions and spans -10 to 10.1, since 2010/100 - 10 = 10.1.
  // For example, index 2012 gives 1/100 - 10 = -9.99.
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(i % 2011) / 100.0f - 10.0f;
  return f;
}

// With the EchoRows vocoder, each 960-sample output row carries its feature row in the first 160
// columns and zeros after them. IdentityHalf runs the same path through float16.
TEST(SidonWindow, FeaturesPassThroughBothModelsInRowOrder) {
  for (auto predictor : {standin::Predictor::Identity, standin::Predictor::IdentityHalf}) {
    rig::TempDir dir;
    standin::write_pair(dir.path(), predictor, standin::Vocoder::EchoRows);
    ::setenv("CORVOCAST_COMPUTE", "cpu", 1);  // every choice runs; the CPU is all there is
    const auto pair = model_runner::Sidon::load(dir.path());
    ASSERT_EQ(pair.error(), "");
    ::unsetenv("CORVOCAST_COMPUTE");
    const std::vector<float> features = numbered_features();
    const auto window = pair->window(features);
    ASSERT_EQ(window.error(), "");
    const std::vector<float> &audio = *window;
    ASSERT_EQ(audio.size(), model_runner::kWindowSamples);
    // float16 keeps 11 significant bits: values up to 10.1 are exact within 0.005.
    const float tolerance = predictor == standin::Predictor::IdentityHalf ? 0.005f : 0.0f;
    // 499 rows of 960 samples are 479040 samples, which is why 479039 is the last index used
    // elsewhere.
    for (size_t row = 0; row < 499; ++row) {
      for (size_t col = 0; col < 960; ++col) {
        // Example: row 2, col 5 expects features[325], and any col of 160 or more expects 0.
        const float expected = col < 160 ? features[row * 160 + col] : 0.0f;
        ASSERT_NEAR(audio[row * 960 + col], expected, tolerance) << "row " << row << " col " << col;
      }
    }
  }
}

TEST(SidonWindow, ShortFeatureSliceIsZeroFilled) {
  rig::TempDir dir;
  standin::write_pair(dir.path(), standin::Predictor::Identity, standin::Vocoder::EchoRows);
  const auto pair = model_runner::Sidon::load(dir.path());
  ASSERT_EQ(pair.error(), "");
  // 200 features fill all 160 columns of row 0 and columns 0 to 39 of row 1; the window zero-fills
  // everything after that.
  std::vector<float> features(200, 1.5f);
  const auto window = pair->window(features);
  ASSERT_EQ(window.error(), "");
  const std::vector<float> &audio = *window;
  EXPECT_EQ(audio[0], 1.5f);
  EXPECT_EQ(audio[960 + 39], 1.5f);  // feature 199 is row 1, column 39
  EXPECT_EQ(audio[960 + 40], 0.0f);
  EXPECT_EQ(audio[2 * 960], 0.0f);
}

TEST(SidonWindow, DictionaryAnswerIsReadByItsName) {
  rig::TempDir dir;
  // The DictRamp vocoder answers a dictionary whose ramp holds each sample's own index, so the
  // last sample equals 479039.
  standin::write_pair(dir.path(), standin::Predictor::Identity, standin::Vocoder::DictRamp);
  const auto pair = model_runner::Sidon::load(dir.path());
  ASSERT_EQ(pair.error(), "");
  const auto window = pair->window(numbered_features());
  ASSERT_EQ(window.error(), "");
  const std::vector<float> &audio = *window;
  ASSERT_EQ(audio.size(), model_runner::kWindowSamples);
  EXPECT_EQ(audio[479039], 479039.0f);
}

// What a window takes as it is: an input named otherwise (it goes by position), and longer answers (cut to the
// expected count).
TEST(SidonWindow, AcceptedAnswers) {
  struct Case {
    const char *name;
    standin::Predictor predictor;
    standin::Vocoder vocoder;
  };
  const Case cases[] = {
      {"predictor's input has another name", standin::Predictor::WrongInput, standin::Vocoder::EchoRows},
      {"predictor gives more values", standin::Predictor::TooMany, standin::Vocoder::EchoRows},
      {"vocoder gives more samples", standin::Predictor::Identity, standin::Vocoder::TooMany},
  };
  const std::vector<float> features = numbered_features();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    standin::write_pair(dir.path(), c.predictor, c.vocoder);
    const auto pair = model_runner::Sidon::load(dir.path());
    ASSERT_EQ(pair.error(), "");
    const auto window = pair->window(features);
    ASSERT_EQ(window.error(), "");
    const std::vector<float> &audio = *window;
    ASSERT_EQ(audio.size(), model_runner::kWindowSamples);
    // A longer vocoder ramp is cut at the expected count, so the last kept sample still equals its
    // index.
    if (c.vocoder == standin::Vocoder::TooMany) {
      EXPECT_EQ(audio[479039], 479039.0f);
    } else {
      // The hidden values are the first 510976 of the answer: a longer predictor row shifts the later rows.
      const size_t width = c.predictor == standin::Predictor::TooMany ? 1040 : 1024;
      for (size_t k : {size_t(0), size_t(159), size_t(2000), size_t(100000)}) {
        const size_t row = k / 960, col = k % 960;
        // The window's 499 by 960 layout is taken from the predictor's answer read as 1024-wide
        // rows; width is the row length the predictor actually wrote. Example, k = 2000: row 2,
        // col 80, flat 2128. At width 1024 this is row 2, col 80, giving features[400]. At width
        // 1040 it is row 2, col 48, giving features[368].
        const size_t flat = row * 1024 + col, at_row = flat / width, at_col = flat % width;
        const float expected = at_col < 160 ? features[at_row * 160 + at_col] : 0.0f;
        EXPECT_EQ(audio[k], expected) << k;
      }
    }
  }
}

// Each of these pairs loads without error; only the answer is refused, and every case reports
// err.inferenceFailed.
TEST(SidonWindow, RefusedAnswers) {
  struct Case {
    const char *name;
    standin::Predictor predictor;
    standin::Vocoder vocoder;
  };
  const Case cases[] = {
      {"predictor gives too few values", standin::Predictor::TooFew, standin::Vocoder::Ramp},
      {"predictor gives NaN", standin::Predictor::NotANumber, standin::Vocoder::EchoRows},
      {"vocoder gives too few samples", standin::Predictor::Identity, standin::Vocoder::TooFew},
      {"vocoder gives infinity", standin::Predictor::Identity, standin::Vocoder::Infinite},
  };
  for (const Case &c : cases) {
    rig::TempDir dir;
    standin::write_pair(dir.path(), c.predictor, c.vocoder);
    const auto pair = model_runner::Sidon::load(dir.path());
    ASSERT_EQ(pair.error(), "") << c.name;
    EXPECT_EQ(pair->window(numbered_features()).error(), "err.inferenceFailed") << c.name;
  }
}

TEST(SidonLoad, FailuresNameTheModelThatFailed) {
  rig::TempDir dir;
  const std::string missing = dir.path() + "/nowhere";
  // The directory does not exist, and the message names the predictor, so the predictor is loaded
  // before the vocoder.
  const auto pair = model_runner::Sidon::load(missing);
  const std::string &e = pair.error();
  // rfind with position 0 returns 0 only when the message starts with that prefix; the text after
  // the colon is left unchecked.
  EXPECT_EQ(e.rfind("CoreML kunde inte ladda " + missing + "/Sidon-Predictor.pt: ", 0), 0u) << e;
  // This passes when the result is either an error or a pair that reports it is not loaded.
  EXPECT_FALSE(pair.ok() && pair->loaded());

  // A predictor that loads and a vocoder that is no model: the vocoder's path is named.
  standin::write_pair(dir.path(), standin::Predictor::Identity, standin::Vocoder::Ramp);
  // Cutting the file to 10 bytes leaves the vocoder unreadable as a model while the predictor
  // still loads.
  ASSERT_EQ(::truncate((dir.path() + "/Sidon-Vocoder.pt").c_str(), 10), 0);
  const auto pair2 = model_runner::Sidon::load(dir.path());
  const std::string &e2 = pair2.error();
  EXPECT_EQ(e2.rfind("CoreML kunde inte ladda " + dir.path() + "/Sidon-Vocoder.pt: ", 0), 0u) << e2;
  EXPECT_FALSE(pair2.ok() && pair2->loaded());
}

TEST(SidonLoad, FifoIsRefusedWithoutWaiting) {
  rig::TempDir dir;
  standin::write_pair(dir.path(), standin::Predictor::Identity, standin::Vocoder::Ramp);
  const std::string predictor = dir.path() + "/Sidon-Predictor.pt";
  ASSERT_EQ(::unlink(predictor.c_str()), 0);
  // A FIFO put in the predictor's place would block an ordinary open until a writer appears; load
  // must instead return with an error that names this path.
  ASSERT_EQ(::mkfifo(predictor.c_str(), 0600), 0);
  const auto pair = model_runner::Sidon::load(dir.path());  // returns: no writer is waited for
  const std::string &e = pair.error();
  EXPECT_EQ(e.rfind("CoreML kunde inte ladda " + predictor + ": ", 0), 0u) << e;
  EXPECT_FALSE(pair.ok() && pair->loaded());
}

}  // namespace
