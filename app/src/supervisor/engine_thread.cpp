#include "engine_thread.hpp"

#include "engine/engine.hpp"
#include "forward.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk::supervisor {

void engine_thread(std::function<void(Result<EngineHandle>)> reply, AppHandle& app, Supervisor& sup,
                   AgentConfig config, std::string token, EngineOptions options, std::uint64_t generation) {
  thread::set_name("vesk-sync-engine");
  Result<void> ran;
  try {
    auto created = Engine::create(std::move(config), std::move(token), std::move(options), sup.options().engine_timings);
    if (!created) return reply(fail(std::move(created).error()));
    EngineHandle forwarded = created->handle;
    reply(created->handle);
    ran = run_engine(std::move(created->engine), std::move(created->commands), app, sup, generation,
                     std::move(forwarded));
  } catch (const std::exception& e) {
    VESK_LOG(Error, kLog, "the sync engine ended with an internal error: {}", e.what());
    ran = fail(Error::other(fmt::format("the sync engine stopped: {}", e.what())));
  }
  // The forwarder is gone by now: no late report of this engine can hide the failure.
  if (!ran) sup.engine_ended(app, generation, ran.error());
}

Result<void> run_engine(Engine engine, QueueReceiver<Command> commands, AppHandle& app, Supervisor& sup,
                        std::uint64_t generation, EngineHandle handle) {
  // The forwarder's threads are stopped and joined when it goes out of scope.
  Forwarder forwarder(app, sup, generation, std::move(handle));
  const RunLoop& loop = sup.options().run_loop;
  if (!loop) return Engine::run(std::move(engine), std::move(commands));
  loop(std::move(engine), std::move(commands));
  return {};
}

}  // namespace vesk::supervisor
