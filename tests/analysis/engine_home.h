// A home of its own for each analysis test: no models unless asked for (stand-ins whose vocoder answers a steady
// tone whatever it hears, an envelope that shares nothing with a voice's), excerpts in a private runtime folder.
#pragma once

#include "rig.h"
#include "standin_models.h"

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
  void use_models() {
    standin::write_pair(models_.path(), standin::Predictor::Identity, standin::Vocoder::Tone);
    ::setenv("CORVOCAST_SIDON_DIR", models_.path().c_str(), 1);
  }
  rig::TempDir home_, models_, runtime_;
};
