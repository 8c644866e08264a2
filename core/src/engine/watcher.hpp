// Stand-in for the watcher's header until the watcher lands: the batch the run loop moves.
#pragma once

#include <cstddef>
#include <vector>

#include "util/error.hpp"

namespace vesk {

struct WatchBatch {
  std::vector<Error> errors;
};

inline constexpr std::size_t kWatchQueueCapacity = 1024;

}  // namespace vesk
