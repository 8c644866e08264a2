// The folder-pair commands: add, remove, change and reconnect a pair, answer a deletion hold, and
// pick a local folder.
#include <fmt/format.h>
#include <sys/stat.h>

#include <future>

#include "bodies.hpp"
#include "folders.hpp"
#include "snapshot.hpp"
#include "util/text.hpp"

namespace vesk::commands {

namespace {

// Shared by the commands that look a pair up: the page may still show a pair that has since been
// removed.
Error gone() {
  return Error::other("that folder isn't synced any more");
}

// The pointer leads into c.pairs, so adding or erasing a pair makes it invalid. Null means no pair
// has the id.
PairConfig* find_pair(AgentConfig& c, const std::string& id) {
  for (auto& p : c.pairs)
    if (p.id == id) return &p;
  return nullptr;
}

// The common path of the configuration commands: a failed change returns its error and no snapshot
// is taken.
Reply edited(AppHandle& app, Supervisor& sup, const Supervisor::ConfigChange& change) {
  VESK_TRY(sup.edit_config(app, change));
  return supervisor::snapshot_value(sup.snapshot());
}

}  // namespace

// The folders are checked before the edit starts, but overlaps are checked inside it, against the
// very configuration that receives the pair.
Reply add_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  VESK_ASSIGN(const auto local, supervisor::local_folder(args.text("local"), sup.state_dir()));
  VESK_ASSIGN(const auto remote, supervisor::remote_folder(args.text("remote")));
  const Mode mode = args.mode("mode");
  const FirstSync first = args.first_sync("firstSync");
  return edited(app, sup, [&](AgentConfig& c) -> Result<void> {
    VESK_TRY(supervisor::check_overlaps(c, local, remote));
    // One level only, after every check has passed.
    if (local.create && ::mkdir(local.path.c_str(), 0777) != 0)
      return fail(Error::other(fmt::format("can't create {}", local.path.native())));
    VESK_ASSIGN(std::string id, config::new_id());
    c.pairs.push_back(PairConfig{std::move(id), local.path, remote, mode, first, false});
    return {};
  });
}

Reply remove_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  const std::string& id = args.text("id");
  // Only the configuration changes: the pair's files, its server folder and its rows stay.
  return edited(app, sup, [&](AgentConfig& c) -> Result<void> {
    // Zero erased means the id is unknown; that is an error, so the page doesn't take it for a
    // removal.
    if (std::erase_if(c.pairs, [&](const PairConfig& p) { return p.id == id; }) == 0) return fail(gone());
    return {};
  });
}

// Changes just the fields that were sent: with only paused given, the mode stays as it is. With
// neither, the edit still runs and answers a snapshot.
Reply update_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  const std::string& id = args.text("id");
  const auto mode = args.opt_mode("mode");
  const auto paused = args.opt_flag("paused");
  return edited(app, sup, [&](AgentConfig& c) -> Result<void> {
    PairConfig* p = find_pair(c, id);
    if (p == nullptr) return fail(gone());
    if (mode) p->mode = *mode;
    if (paused) p->paused = *paused;
    return {};
  });
}

// Keeps the pair's folders and mode but gives it a new id, so a later command with the old id
// fails with gone(). The first sync is set to ComputerWins whatever it was before.
Reply reconnect_pair(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  const std::string& id = args.text("id");
  return edited(app, sup, [&](AgentConfig& c) -> Result<void> {
    PairConfig* p = find_pair(c, id);
    if (p == nullptr) return fail(gone());
    // If no id can be made, this returns before first_sync is touched.
    VESK_ASSIGN(p->id, config::new_id());
    p->first_sync = FirstSync::ComputerWins;
    return {};
  });
}

// Hands the decision to the engine and answers null without waiting for an outcome. The id isn't
// looked up here.
Reply resolve_deletes(AppHandle&, Supervisor& sup, const CommandArgs& args) {
  const std::string& id = args.text("id");
  const std::string& choice = args.text("choice");
  if (choice == "delete") {
    sup.send_command(Command{Command::ApplyDeletes{id}});
  } else if (choice == "restore") {
    sup.send_command(Command{Command::RestoreDeletes{id}});
  } else {
    // The table reads the choice as free text, so other words are refused here, before a command
    // is sent.
    return fail(Error::other(fmt::format("unknown choice {}", choice)));
  }
  return nlohmann::ordered_json(nullptr);
}

Reply pick_local_folder(AppHandle& app, Supervisor&, const CommandArgs&) {
  try {
    auto chosen = app.pick_folder("Choose a folder to sync");
    // No folder chosen is not an error: the page gets null.
    if (!chosen) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(text::lossy_utf8(chosen->native()));
  } catch (const std::future_error&) {
    // The chooser went away without answering.
    return fail(Error::other("channel closed"));
  }
}

}  // namespace vesk::commands
