// A home of its own for each engine-using test: no models unless asked for (by default stand-ins whose vocoder
// answers a steady tone whatever it hears, an envelope that shares nothing with a voice's), excerpts in a private
// runtime folder.
#pragma once

#include "tests/engine/standin_models.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cstdlib>

class EngineHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("CORVOCAST_SIDON_DIR");
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("CORVOCAST_SIDON_DIR"); }
  void use_models(standin::Predictor p = standin::Predictor::Identity, standin::Vocoder v = standin::Vocoder::Tone) {
    standin::write_pair(models_.path(), p, v);
    ::setenv("CORVOCAST_SIDON_DIR", models_.path().c_str(), 1);
  }
  rig::TempDir home_, models_, runtime_;
};
