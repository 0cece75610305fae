#pragma once
// Independent pieces of one job run side by side: piece 0 on the caller's thread, each other piece on a thread of
// its own. Where the system has no thread to spare, the pieces still waiting run on the caller's thread. Returns
// when every piece has run.
#include "processors.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace cc {

// How many pieces a job splits into to run side by side: one per processor the process may use, at most 8.
inline unsigned side_by_side_width() { return std::clamp(usable_processors(), 1u, 8u); }

template <typename Work>
void run_side_by_side(size_t count, const Work &work) {
  if (count == 0) return;
  std::vector<std::thread> helpers;
  size_t next = 1;
  try {
    for (; next < count; ++next) helpers.emplace_back(work, next);
  } catch (const std::system_error &) {
    // No thread to spare: the rest run here.
  }
  work(size_t(0));
  for (; next < count; ++next) work(next);
  for (auto &helper : helpers) helper.join();
}

}  // namespace cc
