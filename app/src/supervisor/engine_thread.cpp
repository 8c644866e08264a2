#include "engine_thread.hpp"

#include "engine/engine.hpp"
#include "forward.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace vesk::supervisor {

void engine_thread(std::function<void(Result<EngineHandle>)> reply, AppHandle& app, Supervisor& sup,
                   AgentConfig config, std::string token, EngineOptions options, std::uint64_t generation) {
  thread::set_name("vesk-sync-engine");
  try {
    auto created = Engine::create(std::move(config), std::move(token), std::move(options), sup.options().engine_timings);
    if (!created) return reply(fail(std::move(created).error()));
    EngineHandle forwarded = created->handle;
    reply(created->handle);
    run_engine(std::move(created->engine), std::move(created->commands), app, sup, generation, std::move(forwarded));
  } catch (const std::exception& e) {
    VESK_LOG(Error, kLog, "the sync engine ended with an internal error: {}", e.what());
  }
}

void run_engine(Engine engine, QueueReceiver<Command> commands, AppHandle& app, Supervisor& sup,
                std::uint64_t generation, EngineHandle handle) {
  Forwarder forwarder(app, sup, generation, std::move(handle));
  const RunLoop& loop = sup.options().run_loop;
  if (loop)
    loop(std::move(engine), std::move(commands));
  else
    Engine::run(std::move(engine), std::move(commands));
  // The forwarder's threads are stopped and joined when it goes out of scope.
}

}  // namespace vesk::supervisor
