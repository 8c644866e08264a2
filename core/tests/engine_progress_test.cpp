// Progress reporting: the side-pass rule, item counting and the part counter of an upload.
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.hpp"
#include "engine/progress.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;

// Checks how progress values reach the cells a display reads. The first two tests set side_pass by
// hand on a real engine, drive set_progress and give_back_progress, and compare the shown value
// with the main one kept aside. The others build their own cells and pass them to the counting
// functions or to PartCounter. A PartCounter feeds two cells at once, the upload's transfer and
// its pair's progress, and must take back on finish just what it put in.
struct EngineProgress : EngineFixture {
  static Progress of(std::string pair, std::uint64_t total, std::uint64_t done = 0) {
    return Progress{.pair = std::move(pair), .phase = ProgressPhase::Syncing, .done = done, .total = total};
  }
};

TEST_F(EngineProgress, SidePassTakeover) {
  auto made = make(config());
  auto& e = made.engine;
  auto shown = [&] { return made.handle.progress.get(); };

  // Without a side pass every value is shown, nothing too.
  e.set_progress(of("main", 3));
  EXPECT_EQ(shown(), of("main", 3));
  EXPECT_EQ(e.main_progress(), of("main", 3));

  // From here values are judged by the side-pass rule, under which a total of 5 is the smallest
  // that takes the display over.
  e.side_pass = "side";
  e.set_progress(std::nullopt);
  EXPECT_EQ(shown(), of("main", 3)) << "a side pass clearing its progress leaves the main one";
  e.set_progress(of("side", 4));
  EXPECT_EQ(shown(), of("main", 3)) << "4 items aren't worth the display";
  e.set_progress(of("side", 5));
  EXPECT_EQ(shown(), of("side", 5));
  EXPECT_EQ(e.main_progress(), of("main", 3)) << "the saved main progress";
  // The total is judged only at the takeover: 0 is below 5 and is still shown, because the side
  // pass already holds the display.
  e.set_progress(of("side", 0));
  EXPECT_EQ(shown(), of("side", 0)) << "the display already belongs to the side pass";
  e.set_progress(of("side", 9, 2));
  EXPECT_EQ(e.main_progress(), of("main", 3)) << "the first save wins";

  e.give_back_progress();
  EXPECT_FALSE(e.side_pass);
  EXPECT_EQ(shown(), of("main", 3));
  EXPECT_EQ(e.main_progress(), of("main", 3));
}

// The value saved at the takeover can itself be empty. Giving back must then restore that
// emptiness, which is different from having saved nothing, the case in the second half.
TEST_F(EngineProgress, GivingBackWhenNothingWasShownEmptiesTheCell) {
  auto made = make(config());
  auto& e = made.engine;
  e.side_pass = "side";
  e.set_progress(of("side", 8));
  EXPECT_FALSE(e.main_progress());
  e.give_back_progress();
  EXPECT_FALSE(made.handle.progress.get());

  // With nothing saved, giving back leaves the cell alone.
  e.progress_tx.replace(of("main", 1));
  // A total of 2 never takes the display over, so nothing is saved. If giving back cleared the
  // cell anyway, the main pass's value would be lost.
  e.side_pass = "side";
  e.set_progress(of("side", 2));
  e.give_back_progress();
  EXPECT_EQ(made.handle.progress.get(), of("main", 1));
}

TEST_F(EngineProgress, CountItemProgress) {
  ProgressCell cell(of("a", 10));
  auto reader = cell.subscribe();
  EXPECT_FALSE(engine::count_item_progress(cell, "b", 1, 100));
  EXPECT_FALSE(reader.has_changed()) << "nobody is woken for another pair";
  EXPECT_TRUE(engine::count_item_progress(cell, "a", 1, 100));
  EXPECT_TRUE(reader.has_changed());
  EXPECT_EQ(cell.get()->done, 1u);
  EXPECT_EQ(cell.get()->bytes_done, 100u);
  ProgressCell none(std::nullopt);
  EXPECT_FALSE(engine::count_item_progress(none, "a", 1, 1));
  // Taking 80 from 50 moving bytes has to clamp, since the counter is unsigned and a plain
  // subtraction would wrap to a huge number.
  EXPECT_TRUE(engine::add_moving_bytes(cell, "a", 50));
  EXPECT_TRUE(engine::take_moving_bytes(cell, "a", 80));
  EXPECT_EQ(cell.get()->bytes_moving, 0u) << "stops at 0";
}

UploadSession session(std::uint64_t part_size, std::uint64_t part_count, std::vector<std::uint64_t> received) {
  UploadSession s;
  s.id = "up";
  s.part_size = part_size;
  s.part_count = part_count;
  s.received_parts = std::move(received);
  return s;
}

TEST_F(EngineProgress, PartCounterStartsFromTheHeldParts) {
  struct Case {
    const char* label;
    UploadSession session;
    std::uint64_t size;
    std::optional<std::uint64_t> done;  // none: refused
  };
  // Ten bytes in parts of 4 make parts of 4, 4 and 2 bytes, so holding parts 0 and 2 gives 4 + 2 =
  // 6. The huge part number times 4 is 2^64, which wraps to 0 in 64 bits, so a range check made on
  // the multiplied offset would let it through.
  const Case cases[] = {
      {"parts 0 and 2 of 10 bytes in 4s", session(4, 3, {0, 2}), 10, 6},
      {"nothing held", session(4, 3, {}), 10, 0},
      {"a part listed twice counts once", session(4, 3, {2, 2, 0, 2}), 10, 6},
      {"every part", session(4, 3, {0, 1, 2}), 10, 10},
      {"a part past the end", session(4, 3, {3}), 10, std::nullopt},
      {"a huge part number", session(4, 3, {0x4000000000000000ULL}), 10, std::nullopt},
      {"part size 0", session(0, 3, {}), 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TransferCell transfer(std::nullopt);
    ProgressCell progress(std::nullopt);
    auto counter = PartCounter::create("p", "big.bin", c.session, c.size, transfer, progress);
    ASSERT_EQ(counter.has_value(), c.done.has_value()) << (counter ? "" : counter.error().display());
    if (!counter) {
      EXPECT_FALSE(transfer.get()) << "nothing published";
      continue;
    }
    EXPECT_EQ((*counter)->done(), *c.done);
    EXPECT_EQ(transfer.get(), (Transfer{"p", "big.bin", true, *c.done, c.size}));
  }
}

TEST_F(EngineProgress, PartCounterFedByThreeThreadsEndsExact) {
  constexpr std::uint64_t kPart = 1000, kParts = 30, kChunk = 10;
  TransferCell transfer(std::nullopt);
  ProgressCell progress(of("p", 3));
  auto counter = PartCounter::create("p", "big.bin", session(kPart, kParts, {0, 1}), kPart * kParts, transfer,
                                     progress);
  ASSERT_TRUE(counter);
  auto c = *counter;
  // Parts 0 and 1 are already held by the session, so the senders begin at part 2. The atomic
  // increment hands each part to one thread only.
  std::atomic<std::uint64_t> next_part{2};
  {
    // The inner scope joins the jthreads as the vector is destroyed, so the totals below are read
    // after the last add.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&] {
        for (std::uint64_t n = next_part++; n < kParts; n = next_part++)
          for (std::uint64_t sent = 0; sent < kPart; sent += kChunk) c->add(kChunk);
      });
    }
  }
  EXPECT_EQ(c->done(), kPart * kParts);
  EXPECT_EQ(transfer.get()->done, kPart * kParts) << "the last value shown is the whole file";
  // Only bytes added now count as moving: 28 parts of 1000 make 28,000, while done also includes
  // the 2,000 bytes held from the start.
  EXPECT_EQ(c->moving(), kPart * (kParts - 2));
  EXPECT_EQ(progress.get()->bytes_moving, kPart * (kParts - 2));
  c->finish();
  EXPECT_EQ(progress.get()->bytes_moving, 0u);
  EXPECT_FALSE(transfer.get()) << "the upload's transfer goes with it";
}

TEST_F(EngineProgress, PartCounterLeavesOtherValuesAlone) {
  TransferCell transfer(std::nullopt);
  ProgressCell progress(of("other", 3));
  auto c = PartCounter::create("p", "a.bin", session(4, 3, {}), 10, transfer, progress).value();
  EXPECT_FALSE(c->add(4)) << "another pair's progress isn't moved";
  // The refused add leaves moving at 0 though the upload itself went on, so finish has nothing to
  // take from a pair it never added to.
  EXPECT_EQ(c->moving(), 0u);
  EXPECT_EQ(progress.get()->bytes_moving, 0u);
  // The pair is the same and only the file differs, so finish can't go by the pair alone when it
  // decides whether to clear the cell.
  transfer.replace(Transfer{"p", "other.bin", true, 1, 2});
  c->finish();
  EXPECT_EQ(transfer.get(), (Transfer{"p", "other.bin", true, 1, 2})) << "another upload's transfer stays";
}

}  // namespace
}  // namespace vesk
