// Small TorchScript models with the enhancement models' exact signature, written at test time into a folder.
#pragma once

#include <string>

namespace standin {

enum class Predictor {
  Identity,      // the 160 features of each row, then 864 zeros: 499 × 1024 float32
  IdentityHalf,  // the same as float16
  TooFew,        // 499 × 1000 values
  NotANumber,    // the identity answer with one NaN
  WrongInput,    // its argument is not named "input_features"
  TooMany,       // the identity answer and 16 more values per row: 499 × 1040
};

enum class Vocoder {
  EchoRows,  // the first 960 values of each of the 499 rows: the features come back where the window put them
  Ramp,      // sample j is j (as float32), whatever the features: shows where each window's samples land
  DictRamp,  // the ramp as the entry "audio" of a dictionary
  Tone,      // a 1 kHz tone at amplitude 0.3 (48 kHz), whatever the features: a voice-like level to blend and master
  TooFew,    // 479039 samples
  Infinite,  // the ramp with one +inf
  TooMany,   // the ramp over 480000 samples (one row more than the window)
};

// Writes "{dir}/Sidon-Predictor.pt" and "{dir}/Sidon-Vocoder.pt".
void write_pair(const std::string &dir, Predictor predictor, Vocoder vocoder);

}  // namespace standin
