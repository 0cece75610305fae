// A libtorch module as another build would leave it: the runner's symbols, another build's identity.
extern "C" __attribute__((visibility("default"))) const char corvocast_model_runner_build[] = "0.0.0+another-build";
extern "C" __attribute__((visibility("default"))) const void *corvocast_model_runner_api() { return nullptr; }
