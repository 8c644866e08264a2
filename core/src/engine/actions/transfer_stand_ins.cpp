// Stand-ins for the transfers' members until the transfers land: each one ends its action with a
// plain error, so everything but the transfers can run. Delete this file (and its banner in
// engine.hpp) when upload.cpp and download.cpp define the real ones.
#include <string>

#include "engine/engine.hpp"
#include "engine/job.hpp"

namespace vesk {

namespace {
Error not_built(std::string_view what) { return Error::other(std::string(what) + " isn't available in this build"); }
}  // namespace

Outcome Engine::upload_file(const PairConfig&, const Action&, const Gathered&) {
  return Outcome::failed(not_built("uploading"));
}

Outcome Engine::download_file(const PairConfig&, std::string_view, std::string_view, const Gathered&, bool) {
  return Outcome::failed(not_built("downloading"));
}

std::expected<SentUpload, Outcome> Engine::upload(const PairConfig&, std::string_view, std::string_view,
                                                  std::optional<std::string>, std::optional<std::string>) {
  return std::unexpected(Outcome::failed(not_built("uploading")));
}

}  // namespace vesk
