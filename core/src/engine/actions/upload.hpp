// The steps uploads share between the pass and the pool's jobs: the request's values and the
// sending of the parts a session still lacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "config.hpp"
#include "engine/actions/transfer_progress.hpp"
#include "util/error.hpp"

namespace vesk::engine {

// The body of a copy or of a new session: the file's server folder and name, its size, its time
// (0 before 1970), and the request's conditions.
UploadSpec upload_spec(const PairConfig& pair, std::string_view rel, std::uint64_t size, std::int64_t mtime,
                       std::string on_conflict, std::optional<std::string> if_match, std::string sha256);

// Sends the parts the session lacks, up to 3 at once; a raised interrupt flag fails the next part
// with Interrupted. `on_bytes` hears each accepted part's length.
Result<void> send_parts(const Client& client, const UploadSession& session, const std::filesystem::path& root,
                        std::string_view rel, std::uint64_t size, const std::shared_ptr<std::atomic<bool>>& interrupt,
                        ByteCallback on_bytes);

}  // namespace vesk::engine
