// File contents over the API: resumable downloads into part files, upload sessions and their
// parts, single-request uploads, server-side copies and the question which contents the server
// already holds.
#include "api/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>

#include "util/fd.hpp"

namespace vesk {

namespace {

using api::Method;

// The id is percent-encoded because it stands inside the path; callers add "/parts/N" or
// "/complete" after it.
std::string upload_path(std::string_view id) {
  return "/api/v1/uploads/" + api::percent_encode(id);
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor has nothing left to
  // close.
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }
  // Closes now, so that a failure of the close can be reported.
  Result<void> close() {
    // The member is cleared before the close, so the destructor can't close the same number again
    // even when this close fails. EINTR counts as closed, since Linux has given the descriptor up
    // by then.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::io(errno));
    return {};
  }

 private:
  int fd_;
};

// Opens the part file for writing without following a symbolic link in its place, and only when
// it is a regular file: appending to the existing one, or created or emptied.
Result<int> open_part(int dir, const std::string& part, bool append) {
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Appending leaves O_CREAT out: a part file that vanished after it was measured fails here,
  // instead of being created empty and receiving only the tail of a download.
  flags |= append ? O_APPEND : (O_CREAT | O_TRUNC);
  Fd fd(::openat(dir, part.c_str(), flags, 0666));
  if (!fd.ok()) return fail(Error::io(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::io(EINVAL, part + " is not a regular file"));
  // Non-blocking only guarded the open against a named pipe.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

// The first byte position of a Content-Range value "bytes FIRST-LAST/LENGTH", or none.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  constexpr std::string_view kUnit = "bytes ";
  if (v.size() < kUnit.size() || !std::equal(kUnit.begin(), kUnit.end(), v.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      }))
    return std::nullopt;
  v.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
  return first;
}

}  // namespace

namespace api {

std::string clean_etag(const std::optional<std::string>& header) {
  if (!header) return {};
  for (char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    // When a caller hands an empty tag back to download(), nothing is resumed and the file is
    // fetched from the start.
    if (c != '\t' && (u < 32 || u > 126)) return {};
  }
  // The order matters: W/"abc" must lose its prefix before the opening quote is at the front, and
  // then becomes abc.
  std::string_view v = *header;
  while (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace api

// ---- Downloads ------------------------------------------------------------------------------

Result<std::string> Client::download(std::string_view id, const std::filesystem::path& part,
                                     std::optional<std::string_view> etag, const api::ByteCount& on_bytes,
                                     api::StopCheck stop) const {
  // AT_FDCWD makes a relative path count from the working directory; an absolute one ignores it.
  return download(id, AT_FDCWD, part.native(), etag, on_bytes, std::move(stop));
}

// Gets an accepted answer first, then opens the part file, writes the body and returns the cleaned
// ETag. Passing that tag back as `etag` with the same part file lets a later call resume.
Result<std::string> Client::download(std::string_view id, int dir, const std::string& part,
                                     std::optional<std::string_view> etag, const api::ByteCount& on_bytes,
                                     api::StopCheck stop) const {
  std::uint64_t offset = 0;
  struct stat st;
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    offset = static_cast<std::uint64_t>(st.st_size);
  // Without a tag nothing ties the bytes on disk to the contents the server has now, so they are
  // not continued.
  const bool resume = offset > 0 && etag && !etag->empty();

  // This can run twice in one download, so `stop` is copied into each request and not moved.
  // Identity encoding keeps the body equal to the file's bytes, so that range positions and part
  // file offsets count the same thing.
  auto open_answer = [&](bool ranged) -> Result<api::Response> {
    auto r = req(Method::Get, sync("/api/v1/files/content"))
                 .query("id", id)
                 .header("Accept-Encoding", "identity")
                 .timeout(api::kDownloadTimeout);
    if (ranged) {
      r.header("Range", "bytes=" + std::to_string(offset) + "-");
      // With If-Range the server sends the rest only while the tag still matches. For changed
      // contents it answers with the whole file, which replaces the part file.
      r.header("If-Range", "\"" + std::string(*etag) + "\"");
    }
    if (stop) r.stop_when(stop);
    VESK_ASSIGN(auto response, std::move(r).send());
    return api::check_response(std::move(response));
  };

  // A resumed answer must continue exactly where the part file ends. A range the server can't
  // satisfy (416) or a partial answer that starts elsewhere would leave the part file stuck or
  // spliced from two streams, so those start over from the beginning.
  std::optional<api::Response> answer;
  bool append = false;
  {
    auto first = open_answer(resume);
    if (first) {
      // With 500 bytes on disk, only a 206 starting at 500 is appended. An absent or unreadable
      // Content-Range gives none, which equals no offset.
      if (resume && first->status() == 206 && range_start(first->header("Content-Range")) == offset) {
        append = true;
        answer = std::move(*first);
      } else if (!resume || first->status() != 206) {
        answer = std::move(*first);
      }
    } else if (!(resume && first.error().http_status() == 416)) {
      return fail(std::move(first).error());
    }
  }
  if (!answer) {
    VESK_ASSIGN(auto again, open_answer(false));
    answer = std::move(again);
  }
  // A 206 can arrive even though no range was asked for. One without a readable start is refused
  // too, because none differs from 0.
  if (!append && answer->status() == 206 && range_start(answer->header("Content-Range")) != 0) {
    return fail(api::decode_error(answer->url(), "a partial answer that doesn't start at the beginning"));
  }

  const std::string tag = api::clean_etag(answer->header("ETag"));
  // Opening without append empties the file, so it waits until an answer has been accepted: a
  // request that failed above leaves the earlier bytes for another try.
  VESK_ASSIGN(int raw_fd, open_part(dir, part, append));
  Fd fd(raw_fd);
  std::uint64_t count = 0;
  if (append) {
    // The part file must still be as long as when the range was asked for.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::io(errno));
    // O_APPEND writes at the current end, so after a change of length the tail would land in the
    // wrong place.
    if (static_cast<std::uint64_t>(st.st_size) != offset)
      return fail(Error::io(EAGAIN, part + " changed while it was being continued"));
    // on_bytes reports the length reached in the part file, not the bytes of this transfer:
    // resumed at 500, a first chunk of 100 reports 600.
    count = offset;
  }
  for (;;) {
    VESK_ASSIGN(auto chunk, answer->next_chunk());
    if (!chunk) break;
    VESK_TRY(fd::write_all(fd.get(), *chunk));
    count += chunk->size();
    if (on_bytes) on_bytes(count);
  }
  // The tag is returned only after both the flush and the close succeeded, so a late write error
  // can't pass for a finished download.
  if (::fsync(fd.get()) != 0) return fail(Error::io(errno));
  VESK_TRY(fd.close());
  return tag;
}

// ---- Upload sessions ------------------------------------------------------------------------

Result<UploadSession> Client::create_upload(const UploadSpec& spec) const {
  VESK_ASSIGN(auto u, api::call<U>(req(Method::Post, sync("/api/v1/uploads")).json(spec.to_json())));
  return std::move(u.upload);
}

Result<UploadSession> Client::upload_status(std::string_view id) const {
  VESK_ASSIGN(auto u, api::call<U>(req(Method::Get, sync(upload_path(id)))));
  return std::move(u.upload);
}

// Part numbers count from 0, as in part_span().
Result<void> Client::send_part(std::string_view id, std::uint64_t n, std::string bytes, api::StopCheck stop) const {
  auto r = req(Method::Put, sync(upload_path(id) + "/parts/" + std::to_string(n))).bytes(std::move(bytes));
  if (stop) r.stop_when(std::move(stop));
  return api::send_checked(std::move(r));
}

Result<Entry> Client::complete_upload(std::string_view id) const {
  VESK_ASSIGN(auto done, api::call<Done>(req(Method::Post, sync(upload_path(id) + "/complete"))));
  return std::move(done.item);
}

Result<void> Client::abort_upload(std::string_view id) const {
  auto r = api::send_checked(req(Method::Delete, sync(upload_path(id))));
  // A session the server no longer knows is as good as aborted, so repeating an abort succeeds.
  if (!r && r.error().http_status() == 404) return {};
  return r;
}

Result<Entry> Client::simple_upload(const UploadSpec& spec, std::string bytes, api::StopCheck stop) const {
  auto r = req(Method::Put, sync("/api/v1/uploads/simple"));
  // The body is the file's contents alone, so the description of the upload travels in the query.
  for (const auto& [key, value] : spec.query_params()) r.query(key, value);
  r.bytes(std::move(bytes));
  if (stop) r.stop_when(std::move(stop));
  VESK_ASSIGN(auto placed, api::call<Placed>(std::move(r)));
  return std::move(placed.item);
}

Result<std::optional<Entry>> Client::copy(const UploadSpec& spec) const {
  auto placed = api::call<Placed>(req(Method::Post, sync("/api/v1/uploads/copy")).json(spec.to_json()));
  if (placed) return std::optional<Entry>(std::move(placed->item));
  // Content the server doesn't hold is an expected outcome: success with an empty optional, which
  // tells the caller to upload the bytes. Other failures stay errors.
  if (const auto* h = placed.error().http(); h != nullptr && h->code == "content_not_found")
    return std::optional<Entry>();
  return fail(std::move(placed).error());
}

Result<std::set<std::string>> Client::known(std::span<const std::string> hashes) const {
  std::set<std::string> result;
  // One request goes out for each kKnownChunk hashes, the last with the remainder; no hashes means
  // no request. A failing request discards what earlier ones found.
  for (std::size_t at = 0; at < hashes.size(); at += kKnownChunk) {
    const auto chunk = hashes.subspan(at, std::min(kKnownChunk, hashes.size() - at));
    VESK_ASSIGN(auto k, api::call<Known>(
                            req(Method::Post, sync("/api/v1/uploads/known")).json(api::known_body(chunk))));
    for (auto& h : k.known) result.insert(std::move(h));
  }
  return result;
}

// ---- Parts of a session ---------------------------------------------------------------------

namespace api {

std::uint64_t part_count_for(std::uint64_t size, std::uint64_t part_size) {
  // Rounds up without adding to size first, which could overflow: 10 bytes in parts of 4 give 2 +
  // 1 = 3, 8 bytes give 2, and 0 bytes give 0.
  return size / part_size + (size % part_size != 0 ? 1 : 0);
}

Result<void> check_session(const UploadSession& session, std::uint64_t size) {
  auto refuse = [&](const std::string& why) {
    return fail(Error::other("the server's upload session doesn't fit the file: " + why));
  };
  // Must come before part_count_for(), which divides by the part size.
  if (session.part_size == 0) return refuse("its part size is 0");
  if (session.part_size > kMaxPartSize)
    return refuse("its part size of " + std::to_string(session.part_size) + " bytes is too large");
  const std::uint64_t want = part_count_for(size, session.part_size);
  if (session.part_count != want && !(size == 0 && session.part_count == 1)) {
    return refuse(std::to_string(session.part_count) + " parts of " + std::to_string(session.part_size) +
                  " bytes for " + std::to_string(size) + " bytes");
  }
  for (auto n : session.received_parts) {
    // Keeping received numbers below the part count also lets send_missing_parts() subtract them
    // without wrapping below zero.
    if (n >= session.part_count)
      return refuse("it holds part " + std::to_string(n) + " of " + std::to_string(session.part_count));
  }
  return {};
}

PartSpan part_span(const UploadSession& session, std::uint64_t size, std::uint64_t n) {
  // For 10 bytes in parts of 4, part 2 starts at 8 and is min(4, 2) = 2 long. The single part of
  // an empty file comes out as offset 0, length 0. The check of the part count keeps the product
  // within the file's size.
  const std::uint64_t offset = std::min(size, n * session.part_size);
  return {offset, std::min(session.part_size, size - offset)};
}

Result<std::vector<std::uint64_t>> missing_parts(const UploadSession& session, std::uint64_t size) {
  VESK_TRY(check_session(session, size));
  std::vector<std::uint64_t> received = session.received_parts;
  // The server's order isn't relied on, and binary_search needs sorted input. With 3 parts and 2,
  // 0 received, the result is 1.
  std::ranges::sort(received);
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = 0; n < session.part_count; ++n) {
    if (!std::ranges::binary_search(received, n)) out.push_back(n);
  }
  return out;
}

Result<std::string> read_part(const std::filesystem::path& file, PartSpan span) {
  return read_part(AT_FDCWD, file.native(), span);
}

Result<std::string> read_part(int dir, const std::string& name, PartSpan span) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail(Error::io(errno));
  std::string buffer(span.length, '\0');
  std::size_t got = 0;
  // pread may return less than asked, so reading goes on from `got` until the span is full. An
  // empty span reads nothing and gives an empty string.
  while (got < buffer.size()) {
    const ssize_t n =
        ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(span.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    // The file became shorter than the size the session was checked against; a short part must not
    // be sent.
    if (n == 0) return fail(Error::io(EIO, "unexpected end of file"));
    got += static_cast<std::size_t>(n);
  }
  return buffer;
}

Result<void> send_missing_parts(const Client& client, const UploadSession& session,
                          const std::filesystem::path& file, std::uint64_t size, const PartOptions& options) {
  return send_missing_parts(client, session, AT_FDCWD, file.native(), size, options);
}

Result<void> send_missing_parts(const Client& client, const UploadSession& session, int dir,
                                const std::string& file, std::uint64_t size, const PartOptions& options) {
  // The part count is the server's: the missing parts are walked, never listed, so that tiny
  // parts of a large file can't ask for a list larger than memory.
  VESK_TRY(check_session(session, size));
  std::vector<std::uint64_t> received = session.received_parts;
  std::ranges::sort(received);
  // Duplicates would make the count below too small and would stall the walk in the worker, which
  // passes each received number once. For 5 parts with 1, 1, 3 received, 1 and 3 remain and 3
  // parts are missing.
  received.erase(std::unique(received.begin(), received.end()), received.end());
  const std::uint64_t missing = session.part_count - received.size();

  std::mutex mu;
  std::uint64_t next = 0;   // the next part number to look at
  std::size_t skipped = 0;  // received parts passed so far
  std::optional<Error> first_error;
  std::atomic<bool> failed = false;
  // Called by several threads without the lock, so options.stop must bear concurrent calls.
  // `failed` is atomic for the same reason.
  auto stopped = [&] { return failed.load() || (options.stop && options.stop()); };

  auto worker = [&] {
    for (;;) {
      std::uint64_t n = 0;
      {
        std::lock_guard lock(mu);
        // `next` and `skipped` move together under the lock, so no two workers take the same part.
        // With 1 and 3 of 5 received, the numbers handed out are 0, 2 and 4.
        while (skipped < received.size() && received[skipped] == next) {
          ++skipped;
          ++next;
        }
        if (first_error || next >= session.part_count) return;
        n = next++;
      }
      Result<void> sent;
      if (stopped()) {
        sent = fail(Error::interrupted());
      } else {
        const PartSpan span = part_span(session, size, n);
        auto bytes = read_part(dir, file, span);
        // The same stop check goes into the request, so one lane's failure also ends parts already
        // under way in the others.
        sent = bytes ? client.send_part(session.id, n, std::move(*bytes), stopped)
                     : fail(std::move(bytes).error());
        if (sent && options.on_part) {
          // Holding the lock keeps the calls from overlapping; meanwhile no other worker can take
          // its next part, so on_part should be quick.
          std::lock_guard lock(mu);
          options.on_part(n, span.length);
        }
      }
      if (!sent) {
        std::lock_guard lock(mu);
        // Stored before `failed` is set, so the Interrupted errors that follow in other lanes
        // can't replace the real cause.
        if (!first_error) first_error = std::move(sent).error();
        failed = true;
        return;
      }
    }
  };

  // No more lanes than missing parts: 3 allowed with 2 missing gives 2, and 0 allowed gives 1. The
  // inner max keeps clamp's upper bound from falling below its lower one when nothing is missing.
  const std::size_t lanes = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(options.in_flight, 1, std::max<std::uint64_t>(missing, 1)));
  {
    // The calling thread is a lane itself, so 3 lanes need 2 helpers. Leaving this block joins
    // them, which is why first_error can be read afterwards without the lock.
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < lanes; ++i) helpers.emplace_back(worker);
    worker();
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace api
}  // namespace vesk
