// The settings window's 22 commands: the dispatcher that recognises a name, reads its arguments
// and runs its body (at once on the main thread, or as a task of the shell's worker pool), and
// the seven commands that answer at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "supervisor.hpp"
#include "util/error.hpp"

namespace vesk {

// A command's arguments, read and decoded by the table; absent optional ones are left out.
class CommandArgs {
 public:
  using Value = std::variant<std::string, bool, Mode, FirstSync, TransferOrder>;

  const std::string& text(const std::string& key) const { return std::get<std::string>(values_.at(key)); }
  bool flag(const std::string& key) const { return std::get<bool>(values_.at(key)); }
  Mode mode(const std::string& key) const { return std::get<Mode>(values_.at(key)); }
  FirstSync first_sync(const std::string& key) const { return std::get<FirstSync>(values_.at(key)); }
  TransferOrder order(const std::string& key) const { return std::get<TransferOrder>(values_.at(key)); }
  std::optional<std::string> opt_text(const std::string& key) const { return opt<std::string>(key); }
  std::optional<bool> opt_flag(const std::string& key) const { return opt<bool>(key); }
  std::optional<Mode> opt_mode(const std::string& key) const { return opt<Mode>(key); }

  void set(std::string key, Value v) { values_.insert_or_assign(std::move(key), std::move(v)); }
  bool has(const std::string& key) const { return values_.contains(key); }

 private:
  template <class T>
  std::optional<T> opt(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return std::get<T>(it->second);
  }
  std::map<std::string, Value> values_;
};

// The body of a command that runs as a task: its reply (a JSON value) or the error text.
using CommandBody = std::function<Result<nlohmann::ordered_json>(AppHandle&, Supervisor&, const CommandArgs&)>;

namespace commands {

// True for one of the 22 names (byte for byte).
bool known(std::string_view name);
// Reads the arguments of a known command: "command {} missing required key {}" or
// "invalid args `{}` for command `{}`: {}".
Result<CommandArgs> read_args(std::string_view name, const nlohmann::json& args);

// The bodies of the task commands that other parts of the application bring (sign-in, the
// folder-pair commands...). A task command without a body answers "Command {} not found".
void register_body(std::string name, CommandBody body);

// The command handler: false for a name it doesn't know (the shell answers "Command {} not
// found"); otherwise the invocation is answered, at once or by a task.
bool invoke_handler(AppHandle& app, Supervisor& sup, const std::string& name, const nlohmann::json& args,
                    const Resolver& resolver);

// The synchronous bodies.
Result<nlohmann::ordered_json> snapshot(Supervisor& sup);
void open_web(AppHandle& app, Supervisor& sup, std::string_view route);
Result<void> open_local(AppHandle& app, Supervisor& sup, const std::string& pair, const std::string& rel);
Result<void> open_external(AppHandle& app, std::string_view url);
Result<void> open_logs(AppHandle& app, Supervisor& sup);
Result<bool> get_autostart(AppHandle& app);
Result<bool> set_autostart(AppHandle& app, bool enabled);

// The address that opening `route` on `server` may open: the route must start with "/" and not
// with "//", and the address must keep the server's scheme, host and port.
Result<std::string> web_address(std::string_view server, std::string_view route);

}  // namespace commands
}  // namespace vesk
