/*
 * Advises the kernel to back a buffer with 2 MiB pages, then splits its whole 4 KiB pages into 2
 * MiB-sized ranges that helper threads prefault for writing while the caller goes on.
 */
#include "audio/pages_ahead.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>

namespace audio {

namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;

}  // namespace

void huge_pages(void *data, size_t bytes) {
  // Start rounded up and end rounded down, so only huge pages lying wholly inside the buffer are
  // advised.
  const auto lo = (uintptr_t(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto hi = (uintptr_t(data) + bytes) & ~(kHugePage - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
}

void PagesAhead::provide(void *data, size_t bytes, unsigned helpers) {
  huge_pages(data, bytes);
  constexpr uintptr_t kPage = 4096;
  const auto lo = (uintptr_t(data) + kPage - 1) & ~(kPage - 1);
  const auto hi = (uintptr_t(data) + bytes) & ~(kPage - 1);
  if (hi <= lo || helpers == 0) return;
  // 10 MiB over 3 helpers steps by 4 MiB: ranges of 4, 4 and 2 MiB.
  const uintptr_t step = ((hi - lo) / helpers + kHugePage - 1) & ~(kHugePage - 1);
  for (uintptr_t from = lo; from < hi; from += step) {
    const uintptr_t to = std::min(hi, from + step);
    // No thread to spare: the rest of the pages come as they are first written.
    if (!helpers_.start([from, to] { ::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE); }))
      break;
  }
}

}  // namespace audio
