#include "app.hpp"

#include <span>

#include "api/http.hpp"
#include "crash.hpp"
#include "logging.hpp"
#include "startup.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk::main {

int run(int argc, char** argv) {
  api::install_crypto();
  auto state_dir = app_state_dir();
  create_state_dir(state_dir);
  rotate_log(state_dir);
  init_logging(state_dir);
  install_panic_hook(state_dir);
  VESK_LOG(Info, "vesk_sync_app", "Vesk Sync {} starting", VESK_VERSION);
  bool background = background_flag(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  (void)background;
  return 0;
}

}  // namespace vesk::main
