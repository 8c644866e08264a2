// An engine over a real temporary state folder and real pair folders, with a hand-moved clock and
// no server: for the engine operations that touch only the disk and the state database.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "support/scratch_dir.hpp"
#include "util/clock.hpp"

namespace vesk::test {

struct PairSpec {
  std::string id;
  std::string folder;  // under the scratch folder
  std::string remote;
};

class LocalEngine {
 public:
  explicit LocalEngine(std::vector<PairSpec> pairs, std::int64_t wall_ms = 1'700'000'000'000)
      : clock(std::make_shared<ManualClock>(wall_ms)) {
    AgentConfig cfg;
    cfg.server_url = "http://127.0.0.1:9";
    cfg.device_id = "0123456789abcdef";
    for (const auto& p : pairs) {
      dir.mkdir(p.folder);
      PairConfig pc;
      pc.id = p.id;
      pc.local_path = dir.path(p.folder);
      pc.remote_path = p.remote;
      cfg.pairs.push_back(std::move(pc));
    }
    EngineOptions opts;
    opts.data_dir = dir.path("state");
    Timings t;
    t.clock = clock;
    auto made = Engine::create(std::move(cfg), "token", opts, t);
    if (!made) throw std::runtime_error(made.error().display());
    made_.emplace(std::move(*made));
    // Tests look at what their own steps push.
    for (auto& p : engine().pairs) p.scopes.clear();
  }

  Engine& engine() { return made_->engine; }
  const PairConfig& pair(std::size_t i) { return engine().pairs.at(i).config; }

  ScratchDir dir;
  std::shared_ptr<ManualClock> clock;

 private:
  std::optional<EngineCreated> made_;
};

// Sets a file's modification time, in ms since the Unix epoch, without following a link.
inline bool set_mtime_ms(const std::filesystem::path& p, std::int64_t ms) {
  struct timespec t[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  return ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace vesk::test
