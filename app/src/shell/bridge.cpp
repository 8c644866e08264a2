/*
 * Answers commands sent by the web page. dispatch checks the calling page first, then serves the
 * two path commands itself, refuses other shell and plugin names, and passes the rest to the
 * application's handler. Copies of a Resolver share one State, whose atomic flag lets a single
 * answer through, whichever thread gives it.
 */
#include "bridge.hpp"

#include <glib.h>

#include <atomic>
#include <filesystem>

#include "page_table.hpp"

namespace vesk {

struct Resolver::State {
  Send send;
  std::atomic<bool> answered{false};

  // The exchange returns the old value, so exactly one caller sees false and may send, even when
  // two threads answer together.
  bool claim() { return !answered.exchange(true); }
  // Runs when the last copy of the resolver goes, so a handler that answers later must keep a
  // copy.
  ~State() {
    // A handler that drops its resolver must not leave the page waiting for ever.
    if (claim() && send) send(false, "the command ended without an answer");
  }
};

Resolver::Resolver(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Resolver::resolve(const nlohmann::json& value) const {
  // Invalid UTF-8 is replaced because dump would otherwise throw after the claim, leaving the page
  // with no answer.
  if (state_->claim()) state_->send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Resolver::reject(std::string error) const {
  if (state_->claim()) state_->send(false, std::move(error));
}

namespace bridge {

namespace {

constexpr std::string_view kResolveDirectory = "shell:path.resolve_directory";
constexpr std::string_view kJoin = "shell:path.join";

bool is_shell_or_plugin(std::string_view name) {
  return name.starts_with("shell:") || name.starts_with("plugin:");
}

std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace

bool is_our_page(std::string_view uri) {
  std::string origin(pages::kOrigin);
  // The origin must end the text or be followed by "/"; otherwise a longer host name that begins
  // with ours would pass.
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

void dispatch(std::string_view page_uri, const std::string& name, const nlohmann::json& args,
              const CommandHandler& handler, const Resolver& resolver) {
  if (!is_our_page(page_uri)) return resolver.reject(not_allowed(name));
  if (name == kResolveDirectory || name == kJoin) {
    auto r = path_service(name, args);
    if (r) return resolver.resolve(*r);
    return resolver.reject(r.error().display());
  }
  if (is_shell_or_plugin(name)) return resolver.reject(not_allowed(name));
  // If a handler answers and still returns false, this rejection is ignored, as the answer is
  // already claimed.
  if (!handler || !handler(name, args, resolver)) resolver.reject("Command " + name + " not found");
}

// Any name other than kResolveDirectory is treated as a join, so callers must check the name
// first, as dispatch does.
Result<nlohmann::json> path_service(std::string_view name, const nlohmann::json& args) {
  if (name == kResolveDirectory) {
    auto it = args.find("directory");
    if (it == args.end() || !it->is_string()) return fail(Error::other("missing directory"));
    std::string d = *it;
    const char* path = nullptr;
    if (d == "home") path = g_get_home_dir();
    else if (d == "desktop") path = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    else if (d == "documents") path = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    else if (d == "downloads") path = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    else if (d == "pictures") path = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    else if (d == "audio") path = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
    else if (d == "video") path = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
    else return fail(Error::other("unknown directory " + d));
    // GLib returns null for a special folder that the user's configuration doesn't define.
    if (path == nullptr) return fail(Error::other("the " + d + " folder isn't set"));
    return nlohmann::json(path);
  }
  auto it = args.find("parts");
  if (it == args.end() || !it->is_array()) return fail(Error::other("missing parts"));
  std::filesystem::path joined;
  // An absolute part replaces what came before it: "a", "/b" gives "/b".
  for (const auto& part : *it) {
    if (!part.is_string()) return fail(Error::other("a path part isn't text"));
    joined /= part.get<std::string>();
  }
  // Normalised as text without touching the disk: "a", "..", "b" gives "b", even where "a" is a
  // symbolic link.
  return nlohmann::json(joined.lexically_normal().native());
}

}  // namespace bridge
}  // namespace vesk
