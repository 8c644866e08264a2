// The units of pooled transfer work and what they hand back.
//
// A `Job` is made on the run loop by dispatch and then owned by the pool thread that runs it; it
// never changes its fields. The job reaches the engine only through the shared handles it
// carries. A `Fetched` is a job's result, applied on the run loop when the pass joins the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/bodies.hpp"
#include "engine/progress.hpp"
#include "model.hpp"
#include "util/error.hpp"

namespace vesk {

// What an upload places on the server: the local file, the request's values, and whether the
// server already holds the content (a server-side copy is tried first).
struct UploadItem {
  std::filesystem::path path;  // absolute path of the file, for messages
  std::filesystem::path root;  // the pair's local folder: the file is read as root + rel
  std::string rel;
  UploadSpec spec;
  bool known = false;
};

// A local file that holds the content of a server file, copied instead of downloaded.
struct LocalCopy {
  std::filesystem::path path;  // absolute path of the file to copy
  std::filesystem::path root;  // the local folder of the pair that holds it
  std::string rel;             // its rel in that pair
  std::string label;           // what the activity log names as the source
  std::string hash;            // the content hash the copy must have

  bool operator==(const LocalCopy&) const = default;
};

// A file placed on the server: by an upload, or by a server-side copy of content it held.
struct UploadDone {
  Entry item;        // the server's record of the file it now holds
  std::string hash;  // SHA-256 of what was sent (or copied)
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // ms, as the upload read it
  bool copied = false;     // no bytes were sent
};
using PlacedUpload = UploadDone;

// A multipart upload whose parts reached the server, ready for completion.
struct SentUpload {
  std::string upload_id;
  std::string sha256;
  std::uint64_t size = 0;
};

struct Job {
  // A job gives way to a waiting command (stop, pause, reconfigure) between the chunks it moves
  // when it holds the engine's interrupt flag; it then ends with the Interrupted error.
  using Interrupt = std::shared_ptr<std::atomic<bool>>;

  struct SimpleUpload {
    UploadItem item;
    Interrupt interrupt;
  };
  struct MultipartUpload {
    UploadItem item;
    std::string pair;
    std::string rel;
    std::optional<std::string> resume_id;  // a stored session of the same content and size
    TransferCell transfer_tx;
    ProgressCell progress_tx;
    std::shared_ptr<std::atomic<bool>> interrupt;
  };
  struct MakeFolder {
    std::string rel;
    std::string parent_path;  // server path of the parent folder
    std::string name;
    std::string path;  // server path of the folder
  };
  // The part file is localfs::part_rel(rel) under root; part_path is its path on disk.
  struct Download {
    std::string item_id;
    std::filesystem::path part_path;
    std::filesystem::path root;
    std::string rel;
    std::string etag;
    std::optional<LocalCopy> copy_from;
    std::uint64_t size = 0;
    Interrupt interrupt;  // the part file keeps what arrived before a stop
  };
  struct Compare {
    std::string item_id;
    std::filesystem::path part_path;
    std::filesystem::path root;
    std::string rel;  // the compared file's rel followed by ".compare"
    bool quick_transfers = false;
    Interrupt interrupt;
  };

  using Op = std::variant<SimpleUpload, MultipartUpload, MakeFolder, Download, Compare>;
  Op op;

  template <class T>
  requires std::is_constructible_v<Op, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Job>)Job(T&& alternative)
      : op(std::forward<T>(alternative)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&op);
  }
  // The bytes the pool counts against its limit: a single-request upload's or a download's size.
  std::uint64_t counted_bytes() const;
};

// What a finished job hands back.
struct Fetched {
  struct Placed {
    PlacedUpload upload;
  };
  struct Sent {
    SentUpload upload;
    std::int64_t mtime = 0;
  };
  struct PartFailed {
    SentUpload upload;
    std::int64_t mtime = 0;
    Error error;
  };
  struct Folder {
    Entry entry;
  };
  struct Downloaded {
    std::string etag;
    std::string sha256;
    std::optional<std::string> copied_from;
  };
  struct Compared {
    Entry entry;
    std::string sha256;
  };
  // The action can't be done now; `wake` makes the next cycle read the change feed first;
  // `stale_hash`: the server found the content unlike the hash sent, so the file's remembered
  // hash is wrong (an edit that kept its size and time) and must be taken again.
  struct NotReady {
    std::string reason;
    bool wake = false;
    bool stale_hash = false;
  };
  // The server copy changed since the plan: the pass carries the action out itself.
  struct InPass {};

  using Op = std::variant<Placed, Sent, PartFailed, Folder, Downloaded, Compared, NotReady, InPass>;
  Op op;

  template <class T>
  requires std::is_constructible_v<Op, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Fetched>)Fetched(T&& alternative)
      : op(std::forward<T>(alternative)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&op);
  }
};

// Where dispatch sends an action: into the pool, nowhere yet, or into the pass itself.
struct Dispatched {
  struct Pooled {
    Job job;
  };
  struct NotReady {
    std::string reason;
  };
  struct InPass {};

  using Op = std::variant<Pooled, NotReady, InPass>;
  Op op;

  template <class T>
  requires std::is_constructible_v<Op, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Dispatched>)Dispatched(T&& alternative)
      : op(std::forward<T>(alternative)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&op);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&op);
  }
};

namespace engine {

inline constexpr std::string_view kFolderMissingOnServer = "the folder is missing on the server";

// How a refusal of a request that places something on the server ends its job: 412 hands the
// action back to the pass, 409 and 422 wait with the server's message, 404 waits for the folder,
// anything else stays the error it is. Both waits make the next cycle read the change feed.
Result<Fetched> placed_error(Error error);

}  // namespace engine
}  // namespace vesk
