// An engine over pairs on a scratch folder, for the tests of what the watcher's batches become
// on the pairs: the pairs' configurations, the engine, and the scopes it keeps per pair.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "support/scratch_dir.hpp"

namespace vesk::test {

using Scopes = std::vector<Scope>;

inline PairConfig pair_config(std::string id, std::filesystem::path local) {
  PairConfig p;
  p.id = std::move(id);
  p.local_path = std::move(local);
  p.remote_path = "/" + p.id;
  return p;
}

inline std::string show(const Scope& s) { return (s.kind == Scope::Kind::Tree ? " Tree(" : " File(") + s.rel + ")"; }
inline std::string show(const Scopes& scopes) {
  std::string out;
  for (const auto& s : scopes) out += show(s);
  return out;
}

class WatchingFixture : public ::testing::Test {
 protected:
  // An engine over `pairs` (a server nobody answers at), its start-up scopes cleared.
  void make_engine(std::vector<PairConfig> pairs, Timings timings = {}) {
    AgentConfig config;
    config.server_url = "http://127.0.0.1:9";
    config.device_id = "device";
    config.pairs = std::move(pairs);
    EngineOptions options;
    options.data_dir = dir.path("state");
    auto created = Engine::create(std::move(config), "token", std::move(options), std::move(timings));
    ASSERT_TRUE(created) << created.error().display();
    engine.emplace(std::move(created->engine));
    clear();
  }
  void clear() {
    for (auto& p : engine->pairs) p.scopes.clear();
  }
  Scopes& scopes(std::size_t i = 0) { return engine->pairs.at(i).scopes; }

  ScratchDir dir;
  std::filesystem::path a = dir.path("a");
  std::optional<Engine> engine;
};

}  // namespace vesk::test
