// The hashing stream of a gathering: the files whose hash isn't cached, read a few at a time on
// the hashing pool, each result handed over as soon as it is ready, in the order they finish.
//
// The stream belongs to the task that gathers (the run loop) and does no bookkeeping of its own.
// Dropping it starts no further file; the files being read stop at their next block and their
// results are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/hashing.hpp"
#include "util/error.hpp"

namespace vesk {

namespace engine {

// One file to hash, as the scan saw it.
struct HashItem {
  std::string rel;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // ms
};

// What became of one file: its hash, the error of reading it (the file is unreadable now, or
// changed since the scan), or the failure of the worker that read it.
struct HashResult {
  enum class Kind { Hash, ReadError, WorkerFailed };
  std::string rel;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  Kind kind = Kind::Hash;
  std::string hash;            // Hash only
  std::optional<Error> error;  // ReadError and WorkerFailed
};

}  // namespace engine

class HashStream {
 public:
  HashStream(HashingPool& pool, std::vector<engine::HashItem> items, std::filesystem::path root,
             unsigned workers = engine::hash_workers());

  // The next result, waiting for it; none once every item's result was handed over. At most
  // `workers` files are read at once, and a new one starts only when a result was taken.
  std::optional<engine::HashResult> next();

  // Files being read now.
  std::size_t running() const { return tasks_.pending(); }

 private:
  void start_more();

  std::vector<engine::HashItem> items_;
  std::size_t next_item_ = 0;
  std::filesystem::path root_;
  unsigned workers_;
  BlockingTasks<Result<std::string>> tasks_;
};

namespace engine {

// The stream over the items, hashing the files under the pair's local folder.
HashStream hash_files(HashingPool& pool, std::vector<HashItem> items, std::filesystem::path root);

}  // namespace engine
}  // namespace vesk
