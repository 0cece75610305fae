// Where "auto" gets its strength. The pipelines ask this one function, so the analysis's recommendation plugs in
// here; until it does, every automatic run falls back to strength 0 and the answer says so.
#include "pipeline/pipeline.h"

namespace pipeline {

Recommender auto_recommender() {
  return [](const Samples &, uint32_t) { return audio::Result<uint8_t>::fail("err.engineMissing"); };
}

}  // namespace pipeline
