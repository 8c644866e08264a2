// The preference and engine-control commands.
#include "bodies.hpp"
#include "snapshot.hpp"

namespace vesk::commands {

// A failed change returns its error at once, so the snapshot is taken only after a successful one.
Reply set_paused(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_TRY(sup.set_paused(app, args.flag("paused")));
  return supervisor::snapshot_value(sup.snapshot());
}

Reply set_order(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_TRY(sup.set_order(app, args.order("order")));
  return supervisor::snapshot_value(sup.snapshot());
}

// The table passes the accent as free text, so the supervisor has to judge its value.
Reply set_accent(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_TRY(sup.set_accent(app, args.text("accent")));
  return supervisor::snapshot_value(sup.snapshot());
}

// Answers null as soon as command_engine accepts the command; the reply carries no result of the
// sync itself.
Reply sync_now(AppHandle&, Supervisor& sup, const CommandArgs&) {
  VESK_TRY(sup.command_engine(Command{Command::SyncNow{}}));
  return nlohmann::ordered_json(nullptr);
}

Reply retry_start(AppHandle& app, Supervisor& sup, const CommandArgs&) {
  // The page shows the error with its causes.
  if (auto started = sup.retry_start(app); !started) return fail(Error::other(started.error().display()));
  return supervisor::snapshot_value(sup.snapshot());
}

}  // namespace vesk::commands
