#include "supervisor.hpp"

#include <cerrno>
#include <condition_variable>
#include <future>
#include <thread>

#include "engine/engine.hpp"
#include "engine_thread.hpp"
#include "snapshot.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

using supervisor::kLog;

std::string with_causes(const Error& e) { return e.display(); }

// "5 s", or "50 ms" for a wait that isn't whole seconds.
std::string wait_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// A "config.json" that exists but can't be read may still hold the user's folder pairs: it is
// set aside, so that the next sign-in doesn't write over it, and the user is told where it went.
void set_aside_config(AppHandle& app, const std::filesystem::path& state_dir, const Error& why) {
  VESK_LOG(Warn, kLog, "config.json can't be read: {}", why.display());
  auto kept = config::set_aside_unreadable(state_dir);
  std::string body;
  if (kept) {
    VESK_LOG(Warn, kLog, "config.json was kept as {}", kept->native());
    body = fmt::format("Vesk Sync couldn't read its settings and kept them as {}. Sign in to set it up again.",
                       supervisor::escape_markup(kept->filename().native()));
  } else {
    VESK_LOG(Warn, kLog, "{}", kept.error().display());
    body = fmt::format("Vesk Sync couldn't read its settings (config.json): {}",
                       supervisor::escape_markup(why.display()));
  }
  if (auto shown = app.notify("Settings couldn't be read", body); !shown)
    VESK_LOG(Warn, kLog, "notification failed: {}", shown.error().display());
}

}  // namespace

Supervisor::Supervisor(std::filesystem::path state_dir, SupervisorOptions options)
    : state_dir_(std::move(state_dir)), options_(std::move(options)) {}

Supervisor::~Supervisor() {
  // A process that ends normally has stopped its engine; a test that didn't is stopped here, so
  // no engine thread outlives the record it reports to.
  stop_engine();
  std::lock_guard lifecycle(lifecycle_);
  if (lingering_) lingering_->join();
}

// ---- lifecycle ---------------------------------------------------------------------------------

void Supervisor::init(AppHandle& app) {
  // A missing, unreadable or invalid "config.json" is no account.
  std::optional<AgentConfig> config;
  auto loaded = AgentConfig::load(state_dir_);
  if (loaded) {
    config = std::move(*loaded);
  } else if (const int err = loaded.error().io_errno(); err != ENOENT && err != ENOTDIR) {
    set_aside_config(app, state_dir_, loaded.error());
  }
  std::optional<std::string> token;
  if (config && options_.load_token) token = options_.load_token(*config);
  bool signed_in = false;
  {
    std::lock_guard lock(inner_mutex_);
    inner_.config = std::move(config);
    inner_.token = std::move(token);
    signed_in = inner_.signed_in();
  }
  if (signed_in) {
    if (auto started = start_engine(app); !started)
      VESK_LOG(Error, kLog, "can't start syncing: {}", with_causes(started.error()));
  }
  publish(app);
  refresh_account(app);
}

Result<void> Supervisor::start_engine(AppHandle& app) {
  // Starts are serialised: two can't both find the slot empty and run two engines on one state
  // folder.
  std::lock_guard lifecycle(lifecycle_);
  // An engine whose loop ended by itself is replaced; its thread is on its way out.
  std::optional<RunningEngine> ended;
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_.engine && inner_.engine->ended) ended.swap(inner_.engine);
  }
  if (ended && ended->thread) ended->thread->join();
  AgentConfig config;
  std::string token;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_.engine) return {};
    if (!inner_.config || !inner_.token) return fail(Error::other("not signed in"));
    config = *inner_.config;
    token = *inner_.token;
    generation = ++inner_.generation;
    inner_.starting = true;
    inner_.start_error.reset();
    inner_.status.reset();
    inner_.progress.reset();
    inner_.status_seq = 0;
  }
  // A previous engine that didn't stop in time still holds the state folder.
  join_lingering();

  EngineOptions options = options_.engine;
  options.data_dir = state_dir_;
  auto reply = std::make_shared<std::promise<Result<EngineHandle>>>();
  auto answer = reply->get_future();
  auto thread = std::make_shared<RunningEngine::Thread>();
  auto replied = std::make_shared<std::once_flag>();
  auto send = [reply, replied](Result<EngineHandle> r) {
    std::call_once(*replied, [&] { reply->set_value(std::move(r)); });
  };
  try {
    thread->thread = std::thread([this, &app, send, thread, config = std::move(config), token = std::move(token),
                                  options = std::move(options), generation]() mutable {
      supervisor::engine_thread(send, app, *this, std::move(config), std::move(token), std::move(options), generation);
      // A thread that ended without replying leaves the start waiting for nothing.
      send(fail(Error::other("the sync engine didn't start")));
      thread->finished();
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(inner_mutex_);
    inner_.starting = false;
    Error error = Error::io(e.code().value(), e.what());
    inner_.start_error = error.display();
    return fail(std::move(error));
  }
  Result<EngineHandle> handle = answer.get();
  std::lock_guard lock(inner_mutex_);
  inner_.starting = false;
  if (!handle) {
    thread->thread.detach();
    inner_.start_error = handle.error().display();
    return fail(std::move(handle).error());
  }
  inner_.engine = RunningEngine{std::move(*handle), std::move(thread), generation};
  inner_.engine->ended = inner_.ended_early == generation;
  return {};
}

void Supervisor::join_lingering() {
  if (!lingering_) return;
  if (!lingering_->wait_for(*options_.clock, options_.timings.stop_wait)) {
    VESK_LOG(Warn, kLog, "the previous sync engine is still stopping; waiting for it before starting again");
  }
  lingering_->join();
  lingering_.reset();
}

void Supervisor::stop_engine() {
  std::lock_guard lifecycle(lifecycle_);
  std::optional<RunningEngine> engine;
  {
    std::lock_guard lock(inner_mutex_);
    engine.swap(inner_.engine);
  }
  if (!engine) return;
  // Raises the interrupt flag first, so a running pass gives way; a closed queue is ignored.
  engine->handle.send(Command{Command::Stop{}});
  if (!engine->thread) return;  // a record without a thread of ours (tests' hand-made engines)
  if (engine->thread->wait_for(*options_.clock, options_.timings.stop_wait)) {
    engine->thread->join();
  } else {
    VESK_LOG(Warn, kLog, "the sync engine didn't stop within {}", wait_text(options_.timings.stop_wait));
    // Kept, so the next start waits for it before it opens the state folder again.
    if (lingering_) lingering_->join();
    lingering_ = std::move(engine->thread);
  }
}

bool Supervisor::engine_thread_lingers() const {
  std::lock_guard lifecycle(lifecycle_);
  return lingering_ && !lingering_->has_finished();
}

void Supervisor::send_command(Command command) {
  std::optional<EngineHandle> handle;
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.engine) return;
    handle = inner_.engine->handle;
  }
  handle->send(std::move(command));
}

void Supervisor::shutdown() {
  std::lock_guard ops(ops_);
  stop_engine();
}

void Supervisor::ensure_engine(AppHandle& app) {
  if (signed_in()) {
    if (auto started = start_engine(app); !started)
      VESK_LOG(Error, kLog, "can't start syncing: {}", with_causes(started.error()));
  }
  publish(app);
}

Result<void> Supervisor::retry_start(AppHandle& app) {
  if (!signed_in()) return fail(Error::other("not signed in"));
  auto started = start_engine(app);
  if (!started) VESK_LOG(Error, kLog, "can't start syncing: {}", with_causes(started.error()));
  publish(app);
  return started;
}

Result<void> Supervisor::command_engine(Command command) {
  std::optional<EngineHandle> handle;
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.engine || inner_.engine->ended) {
      if (!inner_.signed_in()) return fail(Error::other("not signed in"));
      if (inner_.start_error) return fail(Error::other("Couldn't start syncing: " + *inner_.start_error));
      return fail(Error::other("Syncing hasn't started yet"));
    }
    handle = inner_.engine->handle;
  }
  handle->send(std::move(command));
  return {};
}

void Supervisor::engine_ended(AppHandle& app, std::uint64_t generation, const Error& error) {
  {
    std::lock_guard lock(inner_mutex_);
    // Stopped meanwhile, or replaced: nothing to show.
    if (!inner_.current(generation)) return;
    // Ended before its start stored it: the start marks it when it does.
    if (inner_.engine) inner_.engine->ended = true;
    else inner_.ended_early = generation;
    inner_.start_error = error.display();
    inner_.status.reset();
    inner_.progress.reset();
  }
  VESK_LOG(Error, kLog, "{}", error.display());
  if (auto shown = app.notify("Syncing stopped", supervisor::escape_markup(error.display())); !shown)
    VESK_LOG(Warn, kLog, "notification failed: {}", shown.error().display());
  publish(app);
}

// ---- accessors ---------------------------------------------------------------------------------

Supervisor::Locked Supervisor::lock() { return Locked(inner_mutex_, inner_); }

std::unique_lock<std::mutex> Supervisor::lock_ops() { return std::unique_lock(ops_); }

std::optional<std::pair<std::string, std::string>> Supervisor::credentials() const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.config || !inner_.token) return std::nullopt;
  return std::pair{inner_.config->server_url, *inner_.token};
}

bool Supervisor::signed_in() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.signed_in();
}

bool Supervisor::paused() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.config && inner_.config->paused;
}

std::optional<std::string> Supervisor::server_url() const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.config) return std::nullopt;
  return inner_.config->server_url;
}

void Supervisor::set_pending_update(std::optional<update::Update> update) {
  std::lock_guard lock(pending_mutex_);
  pending_update_ = std::move(update);
}

std::optional<update::Update> Supervisor::take_pending_update() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_update_, std::nullopt);
}

UpdateStatus Supervisor::update_status() const {
  std::lock_guard lock(update_state_);
  return update_;
}

bool Supervisor::note_update_version(const std::string& version) {
  std::lock_guard lock(announced_mutex_);
  if (announced_update_ == version) return false;
  announced_update_ = version;
  return true;
}

void Supervisor::set_avatar(std::optional<std::pair<std::string, std::string>> avatar) {
  std::lock_guard lock(avatar_mutex_);
  avatar_ = std::move(avatar);
}

void Supervisor::set_accent(std::optional<std::string> accent) {
  std::lock_guard lock(accent_mutex_);
  accent_ = std::move(accent);
}

}  // namespace vesk
