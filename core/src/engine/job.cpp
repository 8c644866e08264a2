/*
 * Gives the byte count a job weighs in the pool and sorts refused placements into results or
 * errors.
 */
#include "engine/job.hpp"

namespace vesk {

std::uint64_t Job::counted_bytes() const {
  if (auto* up = as<SimpleUpload>()) return up->item.spec.size;
  if (auto* down = as<Download>()) return down->size;
  return 0;
}

namespace engine {

Result<Fetched> placed_error(Error error) {
  // An error that carries no HTTP status becomes 0 here and so stays an error.
  switch (error.http_status().value_or(0)) {
    case 412:
      return Fetched::InPass{};
    case 409:
      return Fetched::NotReady{error.http()->message, true};
    case 422:
      return Fetched::NotReady{error.http()->message, true, true};
    case 404:
      return Fetched::NotReady{std::string(kFolderMissingOnServer), true};
    default:
      return fail(std::move(error));
  }
}

}  // namespace engine
}  // namespace vesk
