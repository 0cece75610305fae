// The libtorch module's build identity, read by the loader before it calls anything in the module.
#include "model_runner_build.h"

extern "C" __attribute__((visibility("default"))) const char corvocast_model_runner_build[] =
    CORVOCAST_MODEL_RUNNER_BUILD;
