// The pipelines' request records and answers.
#include "core/fields.h"
#include "pipeline/pipeline.h"

#include <limits>

namespace pipeline {

namespace {

// core::Fields plus the few shapes these records add: 32-bit floats, a 32-bit unsigned count, and a boolean that
// may be left out but not set to null.
class Record {
 public:
  // The constructor accepts a map or a sequence through core::as_record and frames its failure as
  // "invalid request". A result that is still not an object gets its own message. fields_ is built
  // from object_ before this body fills it, so object_ must stay declared first.
  Record(const cc::json &value, std::initializer_list<const char *> keys) {
    if (auto object = core::as_record(value, keys))
      object_ = std::move(*object);
    else
      message_ = "invalid request: " + object.error();
    if (message_.empty() && !object_.is_object())
      message_ = "invalid request: expected a record (map or sequence), found " + core::describe(value);
  }

  // Reading through these fields records the first failure in fields_, where message() finds it.
  // Each reader below then answers without throwing.
  core::Fields &fields() { return fields_; }

  // This only narrows the double that Fields read. An absent key or a failed read both answer
  // none, and a failure shows up later in message().
  std::optional<float> opt_f32(const char *key) {
    auto v = fields_.opt_number(key);
    return v ? std::optional<float>(float(*v)) : std::nullopt;
  }

  // A treatment strength: 0..100 or absent. Anything outside is refused here, once for every pipeline, rather
  // than read as the nearest strength (−1e30 as 0, 1e30 as 100).
  std::optional<float> opt_strength(const char *key) {
    auto v = fields_.opt_number(key);
    if (!v) return std::nullopt;
    // The check is written as a negated range so that NaN, which fails both comparisons, is
    // refused too.
    if (!(*v >= 0.0 && *v <= 100.0)) {
      fail(key, "invalid value: " + core::describe(cc::json(*v)) + ", expected a strength from 0 to 100");
      return std::nullopt;
    }
    return float(*v);
  }

  // Once any earlier field has failed, this answers none, even when the value it just read was
  // fine.
  std::optional<uint32_t> opt_u32(const char *key) {
    auto v = fields_.opt_u32(key);
    if (fields_.failed()) return std::nullopt;
    return v;
  }

  // Absent reads as false; present it must be a boolean.
  bool flag(const char *key) {
    // When the key is absent, fields_ is never consulted, so a missing "ai" cannot fail the
    // record. After an earlier failure it answers false, and the message is already set.
    if (fields_.failed() || !object_.is_object() || !object_.contains(key)) return false;
    return fields_.boolean(key);
  }

  // The record's own message (framing, strength, format) comes before a field failure that fields_
  // recorded.
  std::string message() const {
    if (!message_.empty()) return message_;
    if (fields_.failed()) return "invalid request field `" + fields_.error_key() + "`: " + fields_.reason();
    return {};
  }

  // The record read, or the first failure's message.
  template <class T>
  cc::Result<T> answer(T record) const {
    if (std::string failed = message(); !failed.empty()) return cc::fail(std::move(failed));
    return record;
  }

  // Only the first reason given here is kept; later calls leave it unchanged.
  void fail(const char *key, std::string reason) {
    if (message_.empty()) message_ = "invalid request field `" + std::string(key) + "`: " + reason;
  }

 private:
  cc::json object_ = nullptr;
  core::Fields fields_{object_};
  std::string message_;
};

}  // namespace

// The early return means no field is read from a value that is not a record. After that, every
// field is read in order and answer() reports whichever failure won.
cc::Result<EnhanceReq> read_enhance_request(const cc::json &value) {
  Record r(value, {"inputPath", "strength", "format", "outputPath", "outputDir", "trimStart", "trimEnd", "bitrate"});
  if (!r.message().empty()) return cc::fail(r.message());
  EnhanceReq out;
  auto &f = r.fields();
  out.input_path = f.str("inputPath");
  out.strength = r.opt_strength("strength");
  out.format = f.str("format");
  // The format word is also the default name's extension: a word that would step out of the folder (or end the
  // name early) is refused before any work starts.
  if (out.format.find_first_of(std::string("/\0", 2)) != std::string::npos)
    r.fail("format", "invalid value: \"" + out.format + "\", expected a file extension");
  out.output_path = f.opt_str("outputPath");
  out.output_dir = f.opt_str("outputDir");
  out.trim_start = r.opt_f32("trimStart");
  out.trim_end = r.opt_f32("trimEnd");
  out.bitrate = r.opt_u32("bitrate");
  return r.answer(std::move(out));
}

// micStartMs and remoteStartMs are required numbers, unlike the optional trims. The three
// strengths each go through the same 0..100 check.
cc::Result<CallReq> read_call_request(const cc::json &value) {
  Record r(value, {"micPath", "remotePath", "micStartMs", "remoteStartMs", "outputPath", "trimStart", "trimEnd",
                   "bitrate", "strength", "ai", "strengthMic", "strengthRemote", "micOut", "remoteOut", "rawMixOut",
                   "rawMicOut", "rawRemoteOut"});
  if (!r.message().empty()) return cc::fail(r.message());
  CallReq out;
  auto &f = r.fields();
  out.mic_path = f.str("micPath");
  out.remote_path = f.str("remotePath");
  out.mic_start_ms = f.number("micStartMs");
  out.remote_start_ms = f.number("remoteStartMs");
  out.output_path = f.str("outputPath");
  out.trim_start = r.opt_f32("trimStart");
  out.trim_end = r.opt_f32("trimEnd");
  out.bitrate = r.opt_u32("bitrate");
  out.strength = r.opt_strength("strength");
  out.ai = r.flag("ai");
  out.strength_mic = r.opt_strength("strengthMic");
  out.strength_remote = r.opt_strength("strengthRemote");
  out.mic_out = f.opt_str("micOut");
  out.remote_out = f.opt_str("remoteOut");
  out.raw_mix_out = f.opt_str("rawMixOut");
  out.raw_mic_out = f.opt_str("rawMicOut");
  out.raw_remote_out = f.opt_str("rawRemoteOut");
  return r.answer(std::move(out));
}

// The raw export has no strength or bitrate; its AAC rate is fixed by the pipeline.
cc::Result<RawExportReq> read_raw_export_request(const cc::json &value) {
  Record r(value, {"inputPath", "outputPath", "format", "trimStart", "trimEnd"});
  if (!r.message().empty()) return cc::fail(r.message());
  RawExportReq out;
  auto &f = r.fields();
  out.input_path = f.str("inputPath");
  out.output_path = f.str("outputPath");
  out.format = f.str("format");
  out.trim_start = r.opt_f32("trimStart");
  out.trim_end = r.opt_f32("trimEnd");
  return r.answer(std::move(out));
}

// This reads core::Fields directly rather than through Record. Its message is therefore the
// reader's bare reason, with no "invalid request" framing and no field name.
cc::Result<tracks::CallFiles> read_call_files(const cc::json &value) {
  auto object = core::as_record(value, {"micPath", "remotePath", "micStartMs", "remoteStartMs"});
  if (!object) return object.failure();
  core::Fields in(*object);
  tracks::CallFiles out;
  out.mic_path = in.str("micPath");
  out.remote_path = in.str("remotePath");
  out.mic_start_ms = in.number("micStartMs");
  out.remote_start_ms = in.number("remoteStartMs");
  if (in.failed()) return cc::fail(in.reason());
  return out;
}

// When there was no fallback, autoFallback is left out rather than set to null.
cc::json to_json(const EnhanceResult &result) {
  cc::json out;
  out["outputPath"] = result.output_path;
  if (result.auto_fallback) out["autoFallback"] = *result.auto_fallback;
  return out;
}

cc::json to_json(const CallResult &result) {
  cc::json out;
  out["outputPath"] = result.output_path;
  // extraPaths is always present, as an empty array when nothing extra was written.
  out["extraPaths"] = result.extra_paths;
  if (result.auto_fallback) out["autoFallback"] = *result.auto_fallback;
  return out;
}

}  // namespace pipeline
