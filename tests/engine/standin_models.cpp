/*
 * Builds tiny TorchScript modules from inline source and saves them as a predictor and vocoder
 * pair in one folder. Each enum value selects one forward body. The predictor bodies pad their
 * input with zeros, some with a change: half precision, a different width, a NaN, or a renamed
 * argument. The vocoder bodies return a fixed-length signal or a slice of their features.
 * write_pair is the only entry point.
 */
#include "tests/engine/standin_models.h"

#include <torch/script.h>

namespace standin {

namespace {

// Every body concatenates along dimension 2, the last axis of a [1, 499, n] input, so each output
// row is its input row followed by 864, 840 or 880 zero columns.
const char *predictor_source(Predictor kind) {
  switch (kind) {
    case Predictor::Identity:
      return R"(
def forward(self, input_features: Tensor) -> Tensor:
    return torch.cat([input_features, torch.zeros([1, 499, 864])], 2)
)";
    case Predictor::IdentityHalf:
      return R"(
def forward(self, input_features: Tensor) -> Tensor:
    return torch.cat([input_features, torch.zeros([1, 499, 864])], 2).half()
)";
    case Predictor::TooFew:
      return R"(
def forward(self, input_features: Tensor) -> Tensor:
    return torch.cat([input_features, torch.zeros([1, 499, 840])], 2)
)";
    case Predictor::NotANumber:
      return R"(
def forward(self, input_features: Tensor) -> Tensor:
    out = torch.cat([input_features, torch.zeros([1, 499, 864])], 2)
    out[0, 7, 500] = float('nan')
    return out
)";
    case Predictor::TooMany:
      return R"(
def forward(self, input_features: Tensor) -> Tensor:
    return torch.cat([input_features, torch.zeros([1, 499, 880])], 2)
)";
    case Predictor::WrongInput:
      return R"(
def forward(self, mel: Tensor) -> Tensor:
    return torch.cat([mel, torch.zeros([1, 499, 864])], 2)
)";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

// EchoRows keeps columns 0 to 959 of all 499 rows and flattens them row after row: 499 × 960 =
// 479040 samples. TooFew and TooMany are one sample short and 960 samples over that length.
const char *vocoder_source(Vocoder kind) {
  switch (kind) {
    case Vocoder::EchoRows:
      return R"(
def forward(self, features: Tensor) -> Tensor:
    return features[:, :, 0:960].reshape([1, 479040])
)";
    case Vocoder::Ramp:
      return R"(
def forward(self, features: Tensor) -> Tensor:
    return torch.arange(479040).float().reshape([1, 479040])
)";
    case Vocoder::DictRamp:
      return R"(
def forward(self, features: Tensor) -> Dict[str, Tensor]:
    return {'audio': torch.arange(479040).float().reshape([1, 479040])}
)";
    case Vocoder::Tone:
      return R"(
def forward(self, features: Tensor) -> Tensor:
    return torch.sin(torch.arange(479040).double() * 0.1308996938995747).float().reshape([1, 479040]) * 0.3
)";
    case Vocoder::TooFew:
      return R"(
def forward(self, features: Tensor) -> Tensor:
    return torch.arange(479039).float()
)";
    case Vocoder::TooMany:
      return R"(
def forward(self, features: Tensor) -> Tensor:
    return torch.arange(480000).float()
)";
    case Vocoder::Infinite:
      return R"(
def forward(self, features: Tensor) -> Tensor:
    out = torch.arange(479040).float()
    out[1234] = float('inf')
    return out
)";
  }
  return "";
}

void write_model(const std::string &path, const char *name, const char *source) {
  torch::jit::Module module(name);
  // define compiles the source into this module's methods, so an error in a body throws here,
  // before save runs.
  module.define(source);
  module.save(path);
}

}  // namespace

// The predictor file is written first, so if it throws, the vocoder file is not written.
void write_pair(const std::string &dir, Predictor predictor, Vocoder vocoder) {
  write_model(dir + "/Sidon-Predictor.pt", "StandInPredictor", predictor_source(predictor));
  write_model(dir + "/Sidon-Vocoder.pt", "StandInVocoder", vocoder_source(vocoder));
}

}  // namespace standin
