// Having the kernel provide fresh memory before it is first written. On this kind of system the first touch of a
// page costs about as much as decoding the samples that fill it: helper threads take that cost while the caller
// works on, so the two overlap. Only the pages are touched, never the contents.
#pragma once

#include "side_by_side.h"

#include <cstddef>

namespace audio {

class PagesAhead {
 public:
  ~PagesAhead() { join(); }
  // Asks for [data, data + bytes) in 2 MiB pages where the system allows it (the kernel then takes 512 times fewer
  // faults) and has its pages provided by up to `helpers` threads.
  void provide(void *data, size_t bytes, unsigned helpers);
  // Waits for the helpers: before the memory is freed or moved. A helper that failed only leaves its pages to come
  // when first written.
  void join() { (void)helpers_.join(); }

 private:
  cc::SideBySide helpers_;
};

// Only the 2 MiB pages, without providing them.
void huge_pages(void *data, size_t bytes);

}  // namespace audio
