// The preference and engine-control commands.
#include "bodies.hpp"
#include "snapshot.hpp"

namespace vesk::commands {

Reply set_paused(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_TRY(sup.set_paused(app, args.flag("paused")));
  return supervisor::snapshot_value(sup.snapshot());
}

Reply set_order(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_TRY(sup.set_order(app, args.order("order")));
  return supervisor::snapshot_value(sup.snapshot());
}

Reply set_accent(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_TRY(sup.set_accent(app, args.text("accent")));
  return supervisor::snapshot_value(sup.snapshot());
}

Reply sync_now(AppHandle&, Supervisor& sup, const CommandArgs&) {
  sup.sync_now();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vesk::commands
