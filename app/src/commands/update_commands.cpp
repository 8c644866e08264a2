#include "update_commands.hpp"

#include "snapshot.hpp"
#include "update/flows/flows.hpp"

namespace vesk::commands {

Result<nlohmann::ordered_json> check_update(AppHandle& app, Supervisor& sup) {
  // The check's outcome is the snapshot's update state; the command has no error of its own.
  update::check(app, sup, true);
  return supervisor::snapshot_value(sup.snapshot());
}

Result<nlohmann::ordered_json> install_update(AppHandle& app, Supervisor& sup) {
  auto installed = update::install(app, sup);
  // The page shows the whole chain ("downloading the update: ..."), not the outermost text alone.
  if (!installed) return fail(Error::other(installed.error().display()));
  return nlohmann::ordered_json(nullptr);
}

CommandBody update_body(std::string_view name) {
  if (name == "check_update")
    return [](AppHandle& app, Supervisor& sup, const CommandArgs&) { return check_update(app, sup); };
  if (name == "install_update")
    return [](AppHandle& app, Supervisor& sup, const CommandArgs&) { return install_update(app, sup); };
  return {};
}

}  // namespace vesk::commands
