// Stand-ins for what the transfers call of the other actions and of the run loop, until those
// land: each fails the action with a plain error (execute hands the transfer kinds to their own
// members), and no side pass runs. When execute.cpp and conflicts.cpp land, delete this file's
// definitions of theirs and the matching lines of the Engine's stand-in banner; when the side
// passes land, the rest.
#include "engine/actions/jobs.hpp"
#include "engine/engine.hpp"
#include "planner.hpp"

namespace vesk {

namespace {
Error not_built(std::string_view what) {
  return Error::other(std::string(what) + " isn't available in this build");
}
}  // namespace

namespace engine {

Result<Fetched> create_remote_dir(const Client&, std::string_view, std::string_view, std::string_view) {
  return fail(not_built("creating a server folder"));
}

Result<Fetched> fetch_compare(const Client&, std::string_view, const std::filesystem::path&, bool) {
  return fail(not_built("comparing contents"));
}

}  // namespace engine

Outcome Engine::execute(const PairConfig& pair, const Action& action, const Gathered& view) {
  if (action.kind() == ActionKind::Upload) return upload_file(pair, action, view);
  if (const auto* d = action.as<Action::Download>()) return download_file(pair, d->rel, d->id, view, d->trash_existing);
  return Outcome::failed(not_built("this action"));
}

Outcome Engine::finish_compare(const PairConfig&, std::string_view, std::string_view, const Gathered&, const Entry&,
                               std::string_view) {
  return Outcome::failed(not_built("comparing contents"));
}

Outcome Engine::report_conflict(std::string_view, std::string_view, std::string_view, const PairConfig&,
                                const Gathered&) {
  return Outcome::failed(not_built("reporting a conflict"));
}

}  // namespace vesk
