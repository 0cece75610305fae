// A small whisper model with weights, made at test time from the weight-less fixture. whisper.cpp treats a model
// file without tensors as a test double: it decodes but never returns a segment, so the recogniser's output path
// (segments, times, text) cannot run on the fixture alone. This keeps the fixture's mel filters and vocabulary,
// shrinks the network (one block, 64 wide) and fills it with fixed pseudo-random weights: whisper.cpp then runs
// every stage and returns timed segments of meaningless text.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace whispertest {

namespace detail {

class Writer {
 public:
  void i32(int32_t v) { out_.append(reinterpret_cast<const char *>(&v), 4); }
  void f32(float v) { out_.append(reinterpret_cast<const char *>(&v), 4); }
  // Half precision by truncation; the values written here are small and normal.
  void f16(float v) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const int exponent = int((x >> 23) & 0xff) - 127 + 15;
    const uint32_t mantissa = (x >> 13) & 0x3ff;
    const uint16_t h = exponent <= 0    ? uint16_t(sign)
                       : exponent >= 31 ? uint16_t(sign | 0x7c00)
                                        : uint16_t(sign | (uint32_t(exponent) << 10) | mantissa);
    out_.append(reinterpret_cast<const char *>(&h), 2);
  }
  void bytes(const std::string &data) { out_ += data; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

inline int32_t read_i32(const std::string &data, size_t at) {
  if (at + 4 > data.size()) throw std::runtime_error("whisper fixture truncated");
  int32_t v;
  std::memcpy(&v, data.data() + at, 4);
  return v;
}

}  // namespace detail

// `fixture`: the bytes of a whisper.cpp model file (its tensors, if any, are dropped).
inline std::string weighted_model(const std::string &fixture, int width = 64, int heads = 2, float scale = 0.1f) {
  using detail::read_i32;
  if (read_i32(fixture, 0) != 0x67676d6c) throw std::runtime_error("not a whisper.cpp model");
  const int32_t n_vocab = read_i32(fixture, 4), n_audio_ctx = read_i32(fixture, 8), n_text_ctx = read_i32(fixture, 24),
                n_mels = read_i32(fixture, 40);
  // Past the header: mel filters, then the vocabulary (length-prefixed tokens).
  size_t at = 48;
  const int32_t filter_mels = read_i32(fixture, at), filter_fft = read_i32(fixture, at + 4);
  at += 8 + size_t(filter_mels) * size_t(filter_fft) * 4;
  const int32_t tokens = read_i32(fixture, at);
  at += 4;
  for (int32_t i = 0; i < tokens; ++i) at += 4 + uint32_t(read_i32(fixture, at));
  if (at > fixture.size()) throw std::runtime_error("whisper fixture truncated");

  detail::Writer w;
  w.i32(0x67676d6c);
  const int layers = 1, f16 = 1;
  for (int32_t v : {n_vocab, n_audio_ctx, width, heads, layers, n_text_ctx, width, heads, layers, n_mels, f16})
    w.i32(v);
  w.bytes(fixture.substr(48, at - 48));

  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return float(double(state >> 11) / 9007199254740992.0) * 2.0f - 1.0f;
  };
  enum Fill { Random, Ones, Zeros };
  // Matrices (and the convolutions) are half precision as in a real f16 model; vectors and positions are f32.
  auto tensor = [&](const std::string &name, std::vector<int> shape, Fill fill) {
    const bool half = fill == Random && shape.size() >= 2 && name.find("positional") == std::string::npos;
    w.i32(int32_t(shape.size()));
    w.i32(int32_t(name.size()));
    w.i32(half ? 1 : 0);
    size_t count = 1;
    for (int d : shape) {
      w.i32(d);
      count *= size_t(d);
    }
    w.bytes(name);
    for (size_t i = 0; i < count; ++i) {
      const float v = fill == Ones ? 1.0f : fill == Zeros ? 0.0f : next() * scale;
      if (half) w.f16(v);
      else w.f32(v);
    }
  };
  auto norm = [&](const std::string &prefix) {
    tensor(prefix + ".weight", {width}, Ones);
    tensor(prefix + ".bias", {width}, Zeros);
  };
  auto attention = [&](const std::string &prefix) {
    norm(prefix + "_ln");
    tensor(prefix + ".query.weight", {width, width}, Random);
    tensor(prefix + ".query.bias", {width}, Zeros);
    tensor(prefix + ".key.weight", {width, width}, Random);
    tensor(prefix + ".value.weight", {width, width}, Random);
    tensor(prefix + ".value.bias", {width}, Zeros);
    tensor(prefix + ".out.weight", {width, width}, Random);
    tensor(prefix + ".out.bias", {width}, Zeros);
  };
  auto mlp = [&](const std::string &prefix) {
    norm(prefix + "mlp_ln");
    tensor(prefix + "mlp.0.weight", {width, 4 * width}, Random);
    tensor(prefix + "mlp.0.bias", {4 * width}, Zeros);
    tensor(prefix + "mlp.2.weight", {4 * width, width}, Random);
    tensor(prefix + "mlp.2.bias", {width}, Zeros);
  };

  tensor("encoder.positional_embedding", {width, n_audio_ctx}, Random);
  tensor("encoder.conv1.weight", {3, n_mels, width}, Random);
  tensor("encoder.conv1.bias", {1, width}, Zeros);
  tensor("encoder.conv2.weight", {3, width, width}, Random);
  tensor("encoder.conv2.bias", {1, width}, Zeros);
  mlp("encoder.blocks.0.");
  attention("encoder.blocks.0.attn");
  norm("encoder.ln_post");
  tensor("decoder.positional_embedding", {width, n_text_ctx}, Random);
  tensor("decoder.token_embedding.weight", {width, n_vocab}, Random);
  norm("decoder.ln");
  mlp("decoder.blocks.0.");
  attention("decoder.blocks.0.attn");
  attention("decoder.blocks.0.cross_attn");
  return w.take();
}

}  // namespace whispertest
