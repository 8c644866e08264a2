// The engine record's birth and the handle the application keeps.
#include "engine/engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/pair_runtime.hpp"

namespace vesk {

namespace {

// Creates the folder and every missing folder above it, each readable by its owner only: the
// state folder holds the account's database and status.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
  // An empty path has no parts, so the loop below would make nothing and still report success.
  if (dir.empty()) return fail(Error::io(ENOENT));
  std::filesystem::path at;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn; those already there answer EEXIST and are
  // passed over. They keep the mode they have, as 0700 applies only to folders made here.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below can overwrite errno.
    const int err = errno;
    struct ::stat st {};
    // stat follows links, so a link to a folder counts as one. A plain file or a dangling link in
    // the way is reported as ENOTDIR, which tells more than "exists".
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(Error::io(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Takes the state folder's engine lock; the descriptor isn't inherited, so a program the
// process starts can't keep the lock after the engine.
Result<dirwalk::Fd> lock_state_folder(const std::filesystem::path& dir) {
  dirwalk::Fd fd(::open((dir / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::io(errno).context("can't lock the state folder"));
  // The lock belongs to the open descriptor, not to the file: a leftover "engine.lock" blocks
  // nobody, and closing the descriptor gives the lock up. LOCK_NB makes a second engine fail at
  // once instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  if (err != EWOULDBLOCK) return fail(Error::io(err).context("can't lock the state folder"));
  return fail(Error::other(fmt::format("another Vesk Sync is already syncing with the state folder {}", dir.native())));
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view s) const {
  // FNV-1a from a random starting point.
  std::uint64_t h = 1469598103934665603ULL ^ static_cast<std::uint64_t>(seed);
  // Bytes are taken unsigned: 0xE9 must enter as 233, while a signed char would give -23 and flip
  // all the upper bits too. The multiplication wraps modulo 2^64, which is defined for unsigned
  // values.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

// The two parts are hashed apart and then mixed unevenly, so ("a", "bc") and ("ab", "c") aren't
// alike by construction, nor is a key with its parts swapped.
std::size_t SeededHash::operator()(const RetryKey& k) const {
  const std::size_t a = (*this)(std::string_view(k.pair));
  const std::size_t b = (*this)(std::string_view(k.rel));
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Members are initialised in the order the header declares them: `pass_started` reads the clock of
// `timings`, so `timings` must stay declared before it. Each SeededHash{} draws its own seed.
Engine::Engine(AgentConfig config_in, Client api_in, EngineOptions options_in, Timings timings_in, State state_in)
    : config(std::move(config_in)),
      api(std::move(api_in)),
      options(std::move(options_in)),
      timings(std::move(timings_in)),
      state(std::move(state_in)),
      retries(0, SeededHash{}),
      pass_started(timings.now()),
      known_hashes(0, SeededHash{}),
      status_tx(Status{}),
      progress_tx(std::nullopt),
      transfer_tx(std::nullopt),
      saved_progress(std::make_unique<SavedProgress>()),
      interrupt(std::make_shared<std::atomic<bool>>(false)) {}

// Defined here because the header only forward-declares some of the types its members refer to.
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

// The lock is taken before the database is opened, so a second engine is turned away without
// touching it. Any failing step returns its error, and no engine exists then.
Result<EngineCreated> Engine::create(AgentConfig config, std::string token, EngineOptions options,
                                     Timings timings) {
  VESK_TRY(make_private_dirs(options.data_dir));
  VESK_ASSIGN(auto folder_lock, lock_state_folder(options.data_dir));
  VESK_ASSIGN(auto state, with_context(State::open(options.data_dir / "state.db"), "opening the state database"));
  VESK_ASSIGN(auto client, Client::create(config.server_url, std::move(token)));

  Engine engine(std::move(config), std::move(client), std::move(options), std::move(timings), std::move(state));
  // From here the lock lives as long as the engine; until this move the local variable held it.
  engine.folder_lock = std::move(folder_lock);
  auto [tx, rx] = make_channel<Command>(kCommandQueueCapacity);
  engine.pairs.reserve(engine.config.pairs.size());
  // The records must exist before the two loads below, which work on the configured pairs. From
  // the constructor call on, the configuration is read through the engine, as the parameter has
  // been moved from.
  for (const auto& pc : engine.config.pairs) engine.pairs.push_back(engine::pair_runtime(pc));
  engine.load_unforgotten();
  for (auto& p : engine.pairs) engine.load_server_deletes(p);

  // The handle shares the interrupt flag by pointer, so it still reaches the engine after the move
  // out of here and into the run loop.
  EngineHandle handle{std::move(tx), engine.status_tx.subscribe(), engine.transfer_tx.subscribe(),
                      engine.progress_tx.subscribe(), engine.interrupt};
  return EngineCreated{std::move(engine), std::move(handle), std::move(rx)};
}

// The pointer leads into `pairs` and is good only until that vector grows or is replaced.
PairRt* Engine::find_pair(std::string_view id) {
  for (auto& p : pairs)
    if (p.config.id == id) return &p;
  return nullptr;
}

const PairRt* Engine::find_pair(std::string_view id) const {
  for (const auto& p : pairs)
    if (p.config.id == id) return &p;
  return nullptr;
}

// GCC 12 at -O2 takes the moves of the command's variant into the queue for reads of
// uninitialised members (a known false positive of its variant code).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool EngineHandle::send(Command command) const {
  // Raised before the command is queued: raised afterwards, the flag could come up when the
  // command has already been handled, and stop later work for nothing.
  if (command.interrupts()) interrupt->exchange(true);
  return commands.send(std::move(command));
}
#pragma GCC diagnostic pop

// Pausing interrupts, resuming doesn't; the other commands wait until the running work lets them
// in.
bool Command::interrupts() const {
  if (std::holds_alternative<Reconfigure>(value) || std::holds_alternative<Stop>(value)) return true;
  const auto* p = std::get_if<SetPaused>(&value);
  return p != nullptr && p->paused;
}

std::string_view Command::name() const {
  // Indexed by the variant's position, so the names must keep the order of its alternatives.
  static constexpr std::string_view kNames[] = {"SyncNow",        "SetPaused",   "ApplyDeletes",
                                                "RestoreDeletes", "Reconfigure", "Stop"};
  return kNames[value.index()];
}

namespace engine {

bool is_network(const Error& error) {
  // A 401 counts although the server did answer. An error without a status compares unequal, and a
  // 500 isn't a network failure by this test.
  return error.kind() == ErrorKind::Network || error.http_status() == std::optional<std::uint16_t>(401);
}

bool is_interrupted(const Error& error) { return error.kind() == ErrorKind::Interrupted; }

}  // namespace engine
}  // namespace vesk
