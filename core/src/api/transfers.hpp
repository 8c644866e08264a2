// The local side of multipart uploads: the geometry of an upload session, the byte range of each
// part, reading a part from the file, and sending the parts the server is still missing.
//
// A session's geometry comes from the server, so it is checked against the file before any of it
// is used: a part size of 0, a part count that doesn't cover the file exactly, a received part
// beyond the last one or a part too large to hold in memory is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/records.hpp"
#include "util/error.hpp"

namespace vesk::api {

// Parts are held in memory while they are sent (up to kPartsInFlight at once), so a server can't
// ask for more than this per part.
inline constexpr std::uint64_t kMaxPartSize = std::uint64_t{256} << 20;
inline constexpr std::size_t kPartsInFlight = 3;

// The entity tag of an answer's ETag header: empty when missing or holding anything but tabs and
// visible ASCII; otherwise without every leading "W/" and the double quotes at either end.
std::string clean_etag(const std::optional<std::string>& header);

struct PartSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const PartSpan&) const = default;
};

// ceil(size / part_size); part_size must not be 0.
std::uint64_t part_count_for(std::uint64_t size, std::uint64_t part_size);

// Fails (an error of kind Other) when the session can't describe a file of `size` bytes. An empty
// file may be sent as no part or as one empty part.
Result<void> check_session(const UploadSession& session, std::uint64_t size);

// The byte range of part n of a checked session: from n × partSize, min(partSize, size - offset) long.
PartSpan part_span(const UploadSession& session, std::uint64_t size, std::uint64_t n);

// The part numbers 0 .. partCount - 1 that the server doesn't hold yet, ascending; the session is
// checked against the file's size first.
Result<std::vector<std::uint64_t>> missing_parts(const UploadSession& session, std::uint64_t size);

// Reads exactly the span's bytes of the file (not through a symbolic link in its place); a file
// that ends earlier is an I/O error.
Result<std::string> read_part(const std::filesystem::path& file, PartSpan span);
// The same for the file called `name` in the open folder `dir`.
Result<std::string> read_part(int dir, const std::string& name, PartSpan span);

struct PartOptions {
  std::size_t in_flight = kPartsInFlight;
  // Asked before each part and during its request; true fails the upload with Interrupted.
  StopCheck stop;
  // Called after the server accepted a part, with its number and length; calls don't overlap.
  std::function<void(std::uint64_t n, std::uint64_t length)> on_part;
};

// Checks the session, then sends every missing part of the file, up to `in_flight` at once, in
// ascending order of starting. The first part that fails ends the upload with its error: parts
// not started yet aren't started and those still running are stopped. The session stays on the
// server, so a later call with its fresh status sends only what is still missing.
Result<void> send_missing_parts(const Client& client, const UploadSession& session,
                          const std::filesystem::path& file, std::uint64_t size,
                          const PartOptions& options = {});
// The same for the file called `name` in the open folder `dir`, which must stay open meanwhile.
Result<void> send_missing_parts(const Client& client, const UploadSession& session, int dir,
                                const std::string& name, std::uint64_t size, const PartOptions& options = {});

}  // namespace vesk::api
