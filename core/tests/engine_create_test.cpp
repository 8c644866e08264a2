// Engine::create, the handle and the error predicates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engine/engine.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;
struct EngineCreate : EngineFixture {};
using testing::eventually;

// Follows symlinks, and 07777 drops the file type but keeps the permission, setuid, setgid and
// sticky bits. A failed stat is reported without stopping the test; the zeroed struct then makes
// the result 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Two pairs that are awkward in different ways: a's folder is reached through a symlink and b's
// doesn't exist. Neither may make creation fail.
TEST_F(EngineCreate, FreshEngine) {
  dir.mkdir("docs");
  dir.symlink(dir.path("docs"), "docs-link");
  auto made = make(config({pair("a", dir.path("docs-link"), "/Docs"), pair("b", dir.path("missing"), "/B")}));
  Engine& e = made.engine;

  // Nothing has run the engine yet, so these are the values a client sees before the first pass.
  EXPECT_EQ(made.handle.status.get(), Status{});
  EXPECT_EQ(made.handle.status.get().state, StatusState::Starting);
  EXPECT_FALSE(made.handle.progress.get());
  EXPECT_FALSE(made.handle.transfer.get());
  EXPECT_FALSE(made.handle.interrupt->load());
  EXPECT_TRUE(e.wake);
  EXPECT_FALSE(e.online);
  EXPECT_FALSE(e.signed_out);
  EXPECT_FALSE(e.info_known);
  EXPECT_FALSE(e.quick_transfers);
  EXPECT_EQ(e.part_limit, 0u);
  EXPECT_TRUE(e.activity.empty());
  EXPECT_TRUE(e.retries.empty());

  // The pair without a folder gets the same starting state as the other one, including a scope
  // that covers everything and a loaded set of ignore rules.
  ASSERT_EQ(e.pairs.size(), 2u);
  for (const auto& p : e.pairs) {
    EXPECT_EQ(p.scopes, std::vector<Scope>{Scope::whole()}) << p.config.id;
    EXPECT_FALSE(p.hold);
    EXPECT_FALSE(p.last_sync);
    EXPECT_FALSE(p.apply_deletes || p.restore_deletes);
    ASSERT_TRUE(p.ignore);
  }
  ASSERT_TRUE(e.pairs[0].root);
  // The root is the link's target, not the configured path. The expected side is made canonical
  // too, because the temporary folder may itself lie behind a link.
  EXPECT_EQ(*e.pairs[0].root, std::filesystem::canonical(dir.path("docs")));
  EXPECT_FALSE(e.pairs[1].root);

  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "state.db"));
}

// None of the three levels exists beforehand. Each is checked by itself, since a private last
// folder would say nothing about the mode of the parents made on the way.
TEST_F(EngineCreate, MissingParentsAreCreatedPrivate) {
  auto opts = options();
  opts.data_dir = dir.path("a/b/state");
  auto made = make(config(), opts);
  EXPECT_TRUE(made.engine.pairs.empty());
  EXPECT_EQ(mode_of(dir.path("a")), 0700u);
  EXPECT_EQ(mode_of(dir.path("a/b")), 0700u);
  EXPECT_EQ(mode_of(dir.path("a/b/state")), 0700u);
}

// 0750 differs from the 0700 given to a new folder, so a create that set the mode again would show
// here.
TEST_F(EngineCreate, ExistingFolderKeepsItsMode) {
  dir.mkdir("state");
  ::chmod(data_dir().c_str(), 0750);
  auto made = make(config());
  EXPECT_EQ(mode_of(data_dir()), 0750u);
}

TEST_F(EngineCreate, StateFolderUnderAFile) {
  dir.write("file", "x");
  auto opts = options();
  opts.data_dir = dir.path("file/state");
  // Calls Engine::create directly because make() hands back an engine already unwrapped, and here
  // the error is what's wanted.
  auto made = Engine::create(config(), token, opts, timings());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::Io);
  EXPECT_EQ(made.error().io_errno(), ENOTDIR);
  // With a regular file in the middle of the path, exists() answers false and doesn't throw:
  // ENOTDIR counts as not found.
  EXPECT_FALSE(std::filesystem::exists(dir.path("file/state")));
}

TEST_F(EngineCreate, DatabaseThatCantOpen) {
  // A folder sits where the database file belongs, so opening it fails even for root, which a file
  // without permissions wouldn't ensure.
  dir.mkdir("state/state.db");
  auto made = Engine::create(config(), token, options(), timings());
  ASSERT_FALSE(made);
  // Only the front of the chain is compared: it names the step that failed, while the causes
  // behind it may be worded differently.
  EXPECT_EQ(made.error().chain().front(), "opening the state database") << made.error().display();
}

// A second engine on the folder fails with a reason the user can act on, and writes nothing; the
// folder is free again once the first engine is gone, however it was moved around.
TEST_F(EngineCreate, OneEnginePerStateFolder) {
  // Held in an optional so that the engine and its handle can be destroyed in the middle of the
  // test.
  std::optional<EngineCreated> first = make(config());
  auto second = Engine::create(config(), token, options(), timings());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "another Vesk Sync is already syncing with the state folder " + data_dir().native());

  Engine moved = std::move(first->engine);
  // Destroys the engine that was moved from. Its destructor must not free the folder, which now
  // belongs to moved.
  first.reset();
  EXPECT_FALSE(Engine::create(config(), token, options(), timings())) << "the moved engine still holds it";
  { Engine gone = std::move(moved); }
  // The variable moved is still in scope here, but its hold passed to gone and ended with that
  // block, so the folder can be taken again.
  auto third = Engine::create(config(), token, options(), timings());
  EXPECT_TRUE(third) << third.error().display();
}

// ---- The handle -------------------------------------------------------------------------------

TEST(EngineHandle, WhichCommandsRaiseTheFlag) {
  struct Case {
    Command command;
    bool raises;
  };
  // Pausing raises the flag and resuming doesn't, so the command's value counts as well as its
  // type.
  const Case cases[] = {
      {{Command::SyncNow{}}, false},
      {{Command::SetPaused{false}}, false},
      {{Command::SetPaused{true}}, true},
      {{Command::ApplyDeletes{"a"}}, false},
      {{Command::RestoreDeletes{"a"}}, false},
      {{Command::Reconfigure{}}, true},
      {{Command::Stop{}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command.name()));
    // A fresh channel and flag for each case: a flag left raised by an earlier command would hide
    // one that fails to raise it. The handle is put together by hand, so no engine is needed.
    auto [tx, rx] = make_channel<Command>(kCommandQueueCapacity);
    WatchCell<Status> status;
    WatchCell<std::optional<Transfer>> transfer;
    WatchCell<std::optional<Progress>> progress;
    EngineHandle h{tx, status.subscribe(), transfer.subscribe(), progress.subscribe(),
                   std::make_shared<std::atomic<bool>>(false)};
    EXPECT_TRUE(h.send(c.command));
    EXPECT_EQ(h.interrupt->load(), c.raises);
    // The command must arrive in the queue whether or not it raised the flag; the flag comes in
    // addition to the queue, not in its place.
    EXPECT_EQ(rx.try_recv(), c.command);
  }
}

TEST_F(EngineCreate, FullQueueMakesTheSenderWaitWithoutLosingOrReordering) {
  auto made = make(config());
  std::atomic<int> sent{0};
  // The thread sends through its own copy of the handle. It sends 33 commands, numbered 0 to 32,
  // one more than the queue holds.
  std::jthread sender([&, h = made.handle] {
    for (int i = 0; i < 33; ++i) {
      EXPECT_TRUE(h.send(Command{Command::ApplyDeletes{std::to_string(i)}}));
      ++sent;
    }
  });
  // Both conditions are needed: sent goes up only after send returns, so the queue can be full
  // while the count still says 31.
  ASSERT_TRUE(eventually([&] { return made.commands.size() == kCommandQueueCapacity && sent.load() == 32; },
                         "32 queued commands"));
  // The 33rd waits for room; it can't have been queued.
  EXPECT_EQ(made.commands.size(), kCommandQueueCapacity);
  // Taking command 0 makes room for the waiting command 32. Comparing each number in turn shows
  // that none was lost, doubled or overtaken.
  for (int i = 0; i < 33; ++i) {
    std::optional<Command> got;
    ASSERT_TRUE(eventually([&] { return (got = made.commands.try_recv()).has_value(); }, "command " + std::to_string(i)));
    EXPECT_EQ(*got, Command{Command::ApplyDeletes{std::to_string(i)}});
  }
  // The join must come before the count is read: command 32 can be received before its sender has
  // increased sent.
  sender.join();
  EXPECT_EQ(sent.load(), 33);
}

// Only the receiving end is destroyed. A send must then return false at once, as no one is left to
// make room or to take the command.
TEST_F(EngineCreate, SendToAGoneEngineReturns) {
  auto made = make(config());
  EngineHandle handle = made.handle;
  { auto gone = std::move(made.commands); }
  EXPECT_FALSE(handle.send(Command{Command::SyncNow{}}));
  EXPECT_FALSE(handle.send(Command{Command::Stop{}}));
}

TEST_F(EngineCreate, LastHandleGoingClosesTheQueue) {
  auto made = make(config());
  std::optional<EngineHandle> copy = made.handle;
  EXPECT_TRUE(copy->send(Command{Command::SyncNow{}}));
  // Drops just this handle's sender, which leaves the copy as the last one able to send.
  made.handle.commands = {};
  EXPECT_FALSE(made.commands.finished());
  copy.reset();
  // A command queued before the last sender went is still handed out; the queue is finished only
  // once it's empty as well.
  EXPECT_TRUE(made.commands.try_recv());
  EXPECT_TRUE(made.commands.finished());
}

// ---- Error predicates -------------------------------------------------------------------------

TEST(EnginePredicates, NetworkAndInterrupted) {
  struct Case {
    const char* label;
    Error error;
    bool network;
    bool interrupted;
  };
  // A 401 counts as a network error although the server did answer, while 403, 404 and 500 don't.
  // The wrapped cases check that the predicates find the cause beneath the context, with up to two
  // layers of it.
  const Case cases[] = {
      {"network", Error::network("timed out"), true, false},
      {"401 inside context", Error::http(401, "unauthorized", "bad token").context("listing").context("pass"), true,
       false},
      {"403", Error::http(403, "forbidden", "no"), false, false},
      {"404", Error::http(404, "not_found", "gone"), false, false},
      {"500", Error::http(500, "internal", "oops").context("a"), false, false},
      {"io", Error::io(ENOSPC).context("writing"), false, false},
      {"other", Error::other("the server's upload session doesn't fit the file"), false, false},
      {"interrupted inside context", Error::interrupted().context("uploading a"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(engine::is_network(c.error), c.network);
    EXPECT_EQ(engine::is_interrupted(c.error), c.interrupted);
  }
}

}  // namespace
}  // namespace vesk
