// RecFault: one lock-guarded word. The lock is only ever taken briefly and never while another is awaited.
#include "rec_fault.h"

#include <mutex>

namespace cck {

namespace {

struct RecFault {
  std::mutex lock;
  int32_t bits = 0;
};

RecFault &shared() {
  static RecFault fault;
  return fault;
}

}  // namespace

void rec_fault_raise(int32_t bit) {
  RecFault &fault = shared();
  std::lock_guard<std::mutex> held(fault.lock);
  fault.bits |= bit;
}

int32_t rec_fault_bits() {
  RecFault &fault = shared();
  std::lock_guard<std::mutex> held(fault.lock);
  return fault.bits;
}

void rec_fault_reset() {
  RecFault &fault = shared();
  std::lock_guard<std::mutex> held(fault.lock);
  fault.bits = 0;
}

}  // namespace cck
