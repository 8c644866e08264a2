// The page's bridge: commands from the page answered once (a JSON value or an error text), and
// the access rule that decides which names a page may call.
//
// Thread rule: a Resolver may be answered from any thread, once; later answers are ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vesk {

class Resolver {
 public:
  // Delivers the answer: ok with JSON text, or the error text.
  using Send = std::function<void(bool ok, std::string text)>;
  explicit Resolver(Send send);

  void resolve(const nlohmann::json& value) const;
  void reject(std::string error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application's command handler: true when it took the command (and answers through the
// resolver, now or later), false for a name it doesn't know.
using CommandHandler =
    std::function<bool(const std::string& name, const nlohmann::json& args, const Resolver& resolver)>;

namespace bridge {

// True for a document of our own scheme and host.
bool is_our_page(std::string_view uri);

// Routes one command: from another page everything is refused; shell calls the page uses are
// answered here; other shell and plugin names are refused; the rest go to the handler, and a
// name it doesn't take is "Command {} not found".
void dispatch(std::string_view page_uri, const std::string& name, const nlohmann::json& args,
              const CommandHandler& handler, const Resolver& resolver);

// The path service: "shell:path.resolve_directory" {directory} and "shell:path.join" {parts}.
Result<nlohmann::json> path_service(std::string_view name, const nlohmann::json& args);

}  // namespace bridge
}  // namespace vesk
