// The hashing stream of a gathering: the files whose hash isn't cached, read a few at a time on
// the hashing pool, each result handed over as soon as it is ready, in the order they finish.
//
// Each of the stream's lanes (one pool worker) reads one file at a time and takes the next file
// itself as soon as it has handed a result over, so the files keep coming while the gathering
// thread writes the results down: at most `workers` files are read at once, and a finished file
// never waits on the gathering thread for its successor.
//
// The stream belongs to the task that gathers (the run loop) and does no bookkeeping of its own.
// Dropping it starts no further file; the files being read stop at their next block and their
// results are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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
  // `halt`, when given, is looked at before every file but a lane's first: once it is raised no
  // lane takes another file, and the stream ends when the files being read are handed over.
  HashStream(HashingPool& pool, std::vector<engine::HashItem> items, std::filesystem::path root,
             unsigned workers = engine::hash_workers(), std::shared_ptr<const std::atomic<bool>> halt = nullptr);
  HashStream(HashStream&&) = default;
  HashStream& operator=(HashStream&&) = default;
  ~HashStream();

  // The next result, waiting for it; none once no more will come: every item's result was
  // handed over, or the halt stopped the lanes first.
  std::optional<engine::HashResult> next();

  // Files being read now.
  std::size_t running() const;
  // Whether every item's result was handed over.
  bool complete() const { return handed_ == total_; }

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::size_t total_ = 0;
  std::size_t handed_ = 0;
};

namespace engine {

// The stream over the items, hashing the files under the pair's local folder.
HashStream hash_files(HashingPool& pool, std::vector<HashItem> items, std::filesystem::path root);

}  // namespace engine
}  // namespace vesk
