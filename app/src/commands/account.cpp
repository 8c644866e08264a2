// sign_in and sign_out, and the table of the built-in task bodies.
#include <openssl/crypto.h>

#include <map>

#include "bodies.hpp"
#include "snapshot.hpp"

namespace vesk::commands {

CommandBody task_body(std::string_view name) {
  static const std::map<std::string_view, Reply (*)(AppHandle&, Supervisor&, const CommandArgs&)> kBodies = {
      {"sign_in", sign_in},
      {"sign_out", sign_out},
      {"add_pair", add_pair},
      {"remove_pair", remove_pair},
      {"update_pair", update_pair},
      {"reconnect_pair", reconnect_pair},
      {"resolve_deletes", resolve_deletes},
      {"pick_local_folder", pick_local_folder},
      {"set_paused", set_paused},
      {"set_order", set_order},
      {"set_accent", set_accent},
      {"sync_now", sync_now},
      {"retry_start", retry_start},
      {"list_remote", list_remote},
  };
  auto it = kBodies.find(name);
  if (it == kBodies.end()) return {};
  return it->second;
}

Reply sign_in(AppHandle& app, Supervisor& sup, const CommandArgs& args) {
  SignIn form{args.text("server"), args.text("username"), args.text("password"), args.text("deviceName"),
              args.opt_text("code")};
  auto done = sup.sign_in(app, form);
  // The password has served: it stays in no memory of ours (a core file, a swapped page).
  OPENSSL_cleanse(form.password.data(), form.password.size());
  // The sign-in page shows the error with its causes.
  if (!done) return fail(Error::other(done.error().display()));
  return supervisor::snapshot_value(sup.snapshot());
}

Reply sign_out(AppHandle& app, Supervisor& sup, const CommandArgs&) {
  sup.sign_out(app);
  return supervisor::snapshot_value(sup.snapshot());
}

}  // namespace vesk::commands
