// The process-wide recording fault bits that both native recorders share and the application polls.
#pragma once

#include <cstdint>

namespace cck {

// Bit values of RecFault: which take file failed to be written ...
inline constexpr int32_t kFaultMicFile = 1;
inline constexpr int32_t kFaultTapFile = 2;
// ... and which stream ended mid-take (its device went away): the system audio, the microphone's echo reference.
inline constexpr int32_t kFaultTapStream = 4;
inline constexpr int32_t kFaultReferenceStream = 8;

// ORs `bit` into the fault bits; they only grow until rec_fault_reset.
void rec_fault_raise(int32_t bit);
int32_t rec_fault_bits();
void rec_fault_reset();

}  // namespace cck
