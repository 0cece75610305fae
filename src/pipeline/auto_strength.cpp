// Where "auto" gets its strength: the analysis's recommendation for the whole take. Without the models it fails
// ("err.engineMissing") and the pipelines fall back to strength 0 and say so in their answer.
#include "pipeline/pipeline.h"
#include "quality/quality.h"

namespace pipeline {

Recommender auto_recommender() {
  return [](const Samples &samples, uint32_t rate) { return quality::recommend_for_samples(samples, rate); };
}

}  // namespace pipeline
