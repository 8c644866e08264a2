/*
 * Dispatches the settings window's commands from one table that holds each command's name, its
 * arguments and whether it answers at once. invoke_handler looks the name up, then either reads
 * the arguments and calls run_at_once in the caller's thread, or spawns a task that reads them and
 * runs a body found by name. A result from either path goes through answer to the resolver. The
 * registered bodies are shared state guarded by a mutex, while the table stays as it was built.
 */
#include "commands.hpp"

#include <array>
#include <mutex>

#include <glib.h>

#include "bodies.hpp"
#include "snapshot.hpp"
#include "update_commands.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

// Tells decode how to read an argument. A new value needs a case there and, for a new type, an
// alternative in CommandArgs::Value.
enum class Kind { Text, Flag, ModeName, FirstSyncName, OrderName };

struct Arg {
  std::string_view key;
  Kind kind;
  // An optional argument that is absent or null is left out of CommandArgs, so a body must read it
  // with an opt_ getter: text() and its like throw on a missing key.
  bool optional = false;
};

struct CommandEntry {
  std::string_view name;
  // True runs the command inside invoke_handler, so it must be quick; false hands it to a task.
  bool at_once;
  std::vector<Arg> args;
};

const std::vector<CommandEntry>& table() {
  static const std::vector<CommandEntry> kTable = {
      {"snapshot", true, {}},
      {"sign_in",
       false,
       {{"server", Kind::Text},
        {"username", Kind::Text},
        {"password", Kind::Text},
        {"deviceName", Kind::Text},
        {"code", Kind::Text, true}}},
      {"sign_out", false, {}},
      {"add_pair",
       false,
       {{"local", Kind::Text}, {"remote", Kind::Text}, {"mode", Kind::ModeName}, {"firstSync", Kind::FirstSyncName}}},
      {"remove_pair", false, {{"id", Kind::Text}}},
      {"update_pair", false, {{"id", Kind::Text}, {"mode", Kind::ModeName, true}, {"paused", Kind::Flag, true}}},
      {"reconnect_pair", false, {{"id", Kind::Text}}},
      {"resolve_deletes", false, {{"id", Kind::Text}, {"choice", Kind::Text}}},
      {"pick_local_folder", false, {}},
      {"set_paused", false, {{"paused", Kind::Flag}}},
      {"set_order", false, {{"order", Kind::OrderName}}},
      {"set_accent", false, {{"accent", Kind::Text}}},
      {"sync_now", false, {}},
      {"retry_start", false, {}},
      {"list_remote", false, {{"path", Kind::Text}}},
      {"check_update", false, {}},
      {"install_update", false, {}},
      {"open_local", true, {{"pair", Kind::Text}, {"rel", Kind::Text}}},
      {"open_web", true, {{"route", Kind::Text}}},
      {"open_external", true, {{"url", Kind::Text}}},
      {"open_logs", true, {}},
      {"get_autostart", true, {}},
      {"set_autostart", true, {{"enabled", Kind::Flag}}},
  };
  return kTable;
}

const CommandEntry* find(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

Result<CommandArgs::Value> decode(Kind kind, const json::Value& v) {
  // The readers return results of different types; this turns each into the one variant type and
  // passes an error on unchanged.
  auto wrap = [](auto r) -> Result<CommandArgs::Value> {
    if (!r) return fail(std::move(r).error());
    return CommandArgs::Value(std::move(*r));
  };
  switch (kind) {
    case Kind::Text: return wrap(json::as_string(v));
    case Kind::Flag: return wrap(json::as_bool(v));
    case Kind::ModeName: return wrap(mode_from_json(v));
    case Kind::FirstSyncName: return wrap(first_sync_from_json(v));
    case Kind::OrderName: return wrap(transfer_order_from_json(v));
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return fail(Error::other("unknown argument kind"));
}

struct Bodies {
  std::mutex mutex;
  std::map<std::string, CommandBody, std::less<>> map;
};
Bodies& bodies() {
  static Bodies b;
  return b;
}

// Only root_text() reaches the page. A body that wants the causes shown too must put display()
// into a new Error first, as retry_start does.
void answer(const Resolver& resolver, const Result<nlohmann::ordered_json>& r) {
  if (r)
    resolver.resolve(nlohmann::json(*r));
  else
    resolver.reject(r.error().root_text());
}

Result<nlohmann::ordered_json> null_or_error(const Result<void>& r) {
  if (!r) return fail(r.error());
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> bool_or_error(const Result<bool>& r) {
  if (!r) return fail(r.error());
  return nlohmann::ordered_json(*r);
}

Result<nlohmann::ordered_json> run_at_once(AppHandle& app, Supervisor& sup, std::string_view name,
                                           const CommandArgs& a) {
  if (name == "snapshot") return commands::snapshot(sup);
  if (name == "open_local") return null_or_error(commands::open_local(app, sup, a.text("pair"), a.text("rel")));
  if (name == "open_web") {
    commands::open_web(app, sup, a.text("route"));
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "open_external") return null_or_error(commands::open_external(app, a.text("url")));
  if (name == "open_logs") return null_or_error(commands::open_logs(app, sup));
  if (name == "get_autostart") return bool_or_error(commands::get_autostart(app));
  // What is left is set_autostart. A new at-once row in the table needs its own branch above, or
  // it would land here and flag("enabled") would throw.
  return bool_or_error(commands::set_autostart(app, a.flag("enabled")));
}

// An error's own message, as the page shows it.
Error message_only(std::string text) { return Error::other(std::move(text)); }

}  // namespace

bool commands::known(std::string_view name) { return find(name) != nullptr; }

// Reads just the keys the table lists, so extra ones are ignored, and stops at the first bad one.
Result<CommandArgs> commands::read_args(std::string_view name, const nlohmann::json& args) {
  const CommandEntry* entry = find(name);
  if (entry == nullptr) return fail(message_only(fmt::format("Command {} not found", name)));
  CommandArgs out;
  for (const auto& arg : entry->args) {
    const nlohmann::json* raw = nullptr;
    // Arguments that aren't an object count as none given: a command without required keys still
    // runs, another fails on its first required key.
    if (args.is_object())
      if (auto it = args.find(std::string(arg.key)); it != args.end()) raw = &*it;
    // A null optional counts as absent, while a null for a required key goes on to decode like
    // other values.
    if (raw == nullptr || (arg.optional && raw->is_null())) {
      if (arg.optional) continue;
      return fail(message_only(fmt::format("command {} missing required key {}", name, arg.key)));
    }
    // The decoders take the json module's own values, so the argument is written out and parsed
    // again. Invalid UTF-8 becomes the replacement character; the default handler would throw.
    auto value = json::parse(raw->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    Result<CommandArgs::Value> decoded = value ? decode(arg.kind, *value) : fail(std::move(value).error());
    if (!decoded)
      return fail(message_only(
          fmt::format("invalid args `{}` for command `{}`: {}", arg.key, name, decoded.error().display())));
    out.set(std::string(arg.key), std::move(*decoded));
  }
  return out;
}

// A second registration of a name replaces the first. The name isn't checked against the table:
// one that isn't there is stored but never reached.
void commands::register_body(std::string name, CommandBody body) {
  std::lock_guard lock(bodies().mutex);
  bodies().map.insert_or_assign(std::move(name), std::move(body));
}

bool commands::invoke_handler(AppHandle& app, Supervisor& sup, const std::string& name, const nlohmann::json& args,
                              const Resolver& resolver) {
  const CommandEntry* entry = find(name);
  if (entry == nullptr) return false;
  if (entry->at_once) {
    auto a = read_args(name, args);
    if (!a) {
      resolver.reject(a.error().root_text());
      return true;
    }
    answer(resolver, run_at_once(app, sup, name, *a));
    return true;
  }
  // The order decides who wins: register_body can't replace the update commands, but a registered
  // body takes the place of a built-in one.
  CommandBody body = commands::update_body(name);
  if (!body) {
    // The body is copied under the lock and run after its release, so a slow command doesn't hold
    // up a registration or another lookup.
    std::lock_guard lock(bodies().mutex);
    if (auto it = bodies().map.find(name); it != bodies().map.end()) body = it->second;
  }
  if (!body) body = commands::task_body(name);
  if (!body) return false;
  // The task can outlive this call, so name, args, resolver and body are captured by value. app
  // and sup are references and must live until the task has ended.
  app.spawn([&app, &sup, name, args, resolver, body = std::move(body)] {
    auto a = read_args(name, args);
    if (!a) return resolver.reject(a.error().root_text());
    answer(resolver, body(app, sup, *a));
  });
  return true;
}

// ---- the synchronous commands ------------------------------------------------------------------

Result<nlohmann::ordered_json> commands::snapshot(Supervisor& sup) {
  return supervisor::snapshot_value(sup.snapshot());
}

Result<std::string> commands::web_address(std::string_view server, std::string_view route) {
  auto refused = [] { return fail(message_only("that address leaves the server")); };
  // "//host" would be read as another host, "@host" as a user name before another host.
  if (!route.starts_with('/') || route.starts_with("//")) return refused();
  std::string server_text(server);
  std::string address = server_text + std::string(route);
  auto parse = [](const std::string& text) -> GUri* {
    // g_uri_parse reads up to the first NUL, so text holding one would be compared only in part.
    return text.find('\0') == std::string::npos ? g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr) : nullptr;
  };
  GUri* base = parse(server_text);
  GUri* full = parse(address);
  // Both texts are parsed and compared, because joining them could change the host or port.
  // g_strcmp0 finds two nulls equal, hence the separate test that there is a host.
  bool same = base != nullptr && full != nullptr && g_strcmp0(g_uri_get_scheme(base), g_uri_get_scheme(full)) == 0 &&
              g_strcmp0(g_uri_get_host(base), g_uri_get_host(full)) == 0 &&
              g_uri_get_port(base) == g_uri_get_port(full) && g_uri_get_host(full) != nullptr;
  if (base != nullptr) g_uri_unref(base);
  if (full != nullptr) g_uri_unref(full);
  if (!same) return refused();
  return address;
}

// Gives the caller no error: without a server it does nothing, and a refused or failed opening
// only goes to the log. The page gets null in each case.
void commands::open_web(AppHandle& app, Supervisor& sup, std::string_view route) {
  auto server = sup.server_url();
  if (!server) return;
  auto address = web_address(*server, route);
  Result<void> opened = address ? app.open_url(*address) : fail(std::move(address).error());
  if (!opened) VESK_LOG(Warn, "vesk_sync_app::tray", "open {}: {}", route, opened.error().display());
}

Result<void> commands::open_local(AppHandle& app, Supervisor& sup, const std::string& pair, const std::string& rel) {
  VESK_ASSIGN(auto path, sup.local_path(pair, rel));
  // An empty rel means the pair's folder itself, which is opened; an item inside it is revealed
  // instead.
  if (rel.empty()) return app.open_path(std::filesystem::path(text::lossy_utf8(path.native())));
  std::error_code ec;
  // canonical needs the item to exist, so one deleted meanwhile is answered with the system's
  // error text.
  auto resolved = std::filesystem::canonical(std::filesystem::absolute(path), ec);
  if (ec) return fail(message_only(ec.message()));
  return app.reveal(resolved);
}

Result<void> commands::open_external(AppHandle& app, std::string_view url) {
  // The comparison is case-sensitive, and it keeps other schemes, such as file:, from reaching
  // open_url.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail(message_only("only web links can be opened"));
  return app.open_url(url);
}

Result<void> commands::open_logs(AppHandle& app, Supervisor& sup) {
  return app.open_path(std::filesystem::path(text::lossy_utf8(sup.state_dir().native())));
}

Result<bool> commands::get_autostart(AppHandle& app) { return app.autostart_enabled(); }

Result<bool> commands::set_autostart(AppHandle& app, bool enabled) {
  // The state is read back after the change, so the reply tells what is in force, not what was
  // asked for.
  VESK_TRY(enabled ? app.enable_autostart() : app.disable_autostart());
  return app.autostart_enabled();
}

}  // namespace vesk
