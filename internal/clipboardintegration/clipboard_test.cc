/*
 * Drives the clipboard loop against in-memory boards and a fake engine, then checks what was
 * observed, submitted, written, logged and released. Most tests call Tick by hand on one thread,
 * so each step is exact; the ones that start Run use a locked board and a fake clock, and read the
 * engine's plain records after joining the thread. Faults are injected through board hooks that
 * change the content or the read error between a write and its read-back. Leases still open at the
 * end are a recurring check, because each path through the loop has to give them back.
 */
#include "internal/clipboardintegration/clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/runtime/clock.h"

namespace kivo::clipboardintegration {
namespace {

using testing::CaptureMemBoard;
using testing::CopyBoard;
using testing::FakeEngine;
using testing::MemBoard;
using testing::Text;

// Bundles a Clipboard with the clock, events and log its options point to. The Clipboard is the
// last member, so the others exist before it and outlive it. Board and engine belong to the test
// and must be declared before the Loop.
struct Loop {
  explicit Loop(Board& b, FakeEngine& e) : clipboard(Make(b, e, this)) {}
  static Options Make(Board& b, FakeEngine& e, Loop* self) {
    Options o;
    o.engine = &e;
    o.board = &b;
    o.stage = testing::MemoryStager();
    o.clock = &self->clock;
    o.emit = [self](const api::Event& ev) { self->events.push_back(ev); };
    o.logf = [self](const std::string& line) { self->log.push_back(line); };
    o.name = [](const Ctx&, const std::string& id) { return "device " + id; };
    o.channel_name = [](const Ctx&, const std::string& id) { return "channel " + id; };
    return o;
  }
  runtime::FakeClock clock;
  std::vector<api::Event> events;
  std::vector<std::string> log;
  Clipboard clipboard;
};

const Ctx kCtx = Ctx::Background();

// The basic contract: what is on the board at the start becomes the baseline and is not sent, and
// a later change is sent once.
TEST(ClipboardLoop, ContentAtStartIsTheBaselineAndOnlyChangesAreSent) {
  MemBoard board;
  board.content = Text("already there");
  FakeEngine eng;
  Loop l(board, eng);
  // Construction alone does not make the loop ready; the baseline made by Initialize does.
  EXPECT_FALSE(l.clipboard.Ready());
  l.clipboard.Initialize(kCtx);
  ASSERT_TRUE(l.clipboard.Ready());
  ASSERT_EQ(eng.observations.size(), 1u);
  EXPECT_EQ(eng.observations[0].mode, "baseline");
  EXPECT_EQ(eng.observations[0].sequence, 1u);
  EXPECT_TRUE(eng.observations[0].epoch.starts_with("e-"));
  // The prefix e- and 16 more characters make 18.
  EXPECT_EQ(eng.observations[0].epoch.size(), 18u);
  EXPECT_TRUE(eng.submitted.empty());

  l.clipboard.Tick(kCtx);  // nothing changed
  EXPECT_EQ(eng.observations.size(), 1u);

  board.content = Text("copied");
  l.clipboard.Tick(kCtx);
  ASSERT_EQ(eng.observations.size(), 2u);
  EXPECT_EQ(eng.observations[1].mode, "change");
  // A change continues the epoch: the baseline was 1, so this is 2, under the same epoch id.
  EXPECT_EQ(eng.observations[1].sequence, 2u);
  EXPECT_EQ(eng.observations[1].epoch, eng.observations[0].epoch);
  ASSERT_EQ(eng.submitted.size(), 1u);
  EXPECT_EQ(eng.submitted[0][0], "copied");
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_EQ(l.events[0].kind, "sent");
  EXPECT_EQ(l.events[0].info, "text");

  // The same text copied again on a board without copy ids: not reported.
  board.content = Text("copied");
  l.clipboard.Tick(kCtx);
  EXPECT_EQ(eng.observations.size(), 2u);
  // Every imported lease was released.
  EXPECT_TRUE(eng.live_leases.empty());
  EXPECT_EQ(eng.bad_releases, 0);
}

// An empty board must not block the loop: it still gets an epoch, only without a lease, so that
// the first real copy can be reported as a change.
TEST(ClipboardLoop, EmptyClipboardAtStartGivesABaselineWithoutContent) {
  MemBoard board;
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  ASSERT_TRUE(l.clipboard.Ready());
  ASSERT_EQ(eng.observations.size(), 1u);
  EXPECT_EQ(eng.observations[0].lease_id, "");
  // The refusal to import empty content is logged, yet it stays out of the status checked below.
  ASSERT_EQ(l.log.size(), 1u);
  EXPECT_EQ(l.log[0], "not syncing the clipboard: invalid_argument");
  // An empty clipboard is not a failure the daemon status shows.
  EXPECT_FALSE(l.clipboard.LastCaptureError().has_value());
}

// With copy ids, a repeated copy of equal text is a new observation, unlike on the plain board of
// the first test. The last tick shows that the same id seen twice stays quiet.
TEST(ClipboardLoop, CopyIdsMakeARepeatedCopyANewObservation) {
  CopyBoard board;
  board.content = Text("a", "quick-a");
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  EXPECT_EQ(eng.observations[0].copy_id, "quick-a");
  board.content = Text("a", "quick-b");
  l.clipboard.Tick(kCtx);
  ASSERT_EQ(eng.observations.size(), 2u);
  EXPECT_EQ(eng.observations[1].copy_id, "quick-b");
  l.clipboard.Tick(kCtx);
  EXPECT_EQ(eng.observations.size(), 2u);
}

// Compares refusals that end the epoch with one that does not. The first tick meets the refusal,
// the second shows how the loop goes on.
TEST(ClipboardLoop, EpochEndingRefusalStartsANewEpochWhoseContentIsNotSent) {
  // Each of the four codes ends the epoch; another code is logged and the
  // content is reported again on the next tick.
  for (std::string code : {"conflict", "suspended", "invalid_state", "invalid_argument", "unavailable"}) {
    SCOPED_TRACE(code);
    MemBoard board;
    FakeEngine eng;
    Loop l(board, eng);
    board.content = Text("start");
    l.clipboard.Initialize(kCtx);
    const std::string first = eng.epoch;
    board.content = Text("next");
    eng.observe_error = engine::NewErr(code, "refused");
    l.clipboard.Tick(kCtx);
    l.clipboard.Tick(kCtx);
    const bool ends = code != "unavailable";
    const auto& last = eng.observations.back();
    if (ends) {
      EXPECT_EQ(last.mode, "baseline");
      EXPECT_NE(last.epoch, first);
      // The new epoch counts from 1 again, and the text that was refused has become its baseline,
      // hence nothing submitted.
      EXPECT_EQ(last.sequence, 1u);
      EXPECT_TRUE(eng.submitted.empty());
      EXPECT_TRUE(l.log.empty());
    } else {
      EXPECT_EQ(last.mode, "change");
      EXPECT_EQ(last.epoch, first);
      // The refused report had used up 2, so the retry in the same epoch goes out as 3.
      EXPECT_EQ(last.sequence, 3u);
      ASSERT_EQ(eng.submitted.size(), 1u);
      ASSERT_EQ(l.log.size(), 1u);
      EXPECT_EQ(l.log[0], "observing the clipboard failed: unavailable");
    }
  }
}

// Marked content must reach the engine as a fact only: one observation with an empty lease and the
// marker's name, even though two ticks see it.
TEST(ClipboardLoop, CaptureBlockIsReportedOnceWithoutContent) {
  CaptureMemBoard board;
  board.content = Text("start", "quick-1");
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  board.content = Text("secret", "quick-2");
  board.marker = "x-kde-passwordManagerHint";
  l.clipboard.Tick(kCtx);
  l.clipboard.Tick(kCtx);
  ASSERT_EQ(eng.observations.size(), 2u);
  EXPECT_EQ(eng.observations[1].mode, "change");
  EXPECT_EQ(eng.observations[1].lease_id, "");
  EXPECT_EQ(eng.capture_blocks, std::vector<std::string>{"x-kde-passwordManagerHint"});
  EXPECT_TRUE(eng.submitted.empty());

  board.marker.clear();
  // Once the marker is gone, ordinary content flows again in the same run.
  board.content = Text("ordinary", "quick-3");
  l.clipboard.Tick(kCtx);
  ASSERT_EQ(eng.submitted.size(), 1u);
  EXPECT_EQ(eng.submitted[0][0], "ordinary");
}

// A failing image read would otherwise repeat its log line on each tick. The test covers both ways
// a board can behave, and then checks that recovery resets the memory of the logged failure.
TEST(ClipboardLoop, BrokenImageIsLoggedOnceAndShownInStatus) {
  // With a generation the board is not read again; without one it is, but
  // the line is still logged once.
  for (bool generation : {true, false}) {
    SCOPED_TRACE(generation);
    CaptureMemBoard board;
    board.content = Text("start");
    FakeEngine eng;
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    board.read_error = ImageCaptureError("image_incomplete");
    if (generation) board.generation = "gen-7";
    // Counted from here, because Initialize has already read the board.
    const int reads = board.reads;
    for (int i = 0; i < 5; ++i) l.clipboard.Tick(kCtx);
    EXPECT_EQ(l.log, std::vector<std::string>{"cannot capture clipboard image: image_incomplete"});
    // Five ticks cost one read when the generation stands still, and five reads when the board has
    // none to compare.
    if (generation) EXPECT_EQ(board.reads, reads + 1);
    else EXPECT_EQ(board.reads, reads + 5);
    auto err = l.clipboard.LastCaptureError();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "cannot capture clipboard image: image_incomplete");
    // The fake clock has not moved, so the time of the failure equals the present.
    EXPECT_EQ(err->at_ms, l.clock.NowMs());

    // Recovery clears the status, and a later failure is logged again.
    board.read_error.reset();
    board.generation = "gen-8";
    board.content = Text("fine");
    l.clipboard.Tick(kCtx);
    EXPECT_FALSE(l.clipboard.LastCaptureError().has_value());
    board.read_error = ImageCaptureError("image_incomplete");
    board.generation = generation ? "gen-9" : "";
    l.clipboard.Tick(kCtx);
    // The text is the same as the first time, but the good copy in between makes it news again.
    EXPECT_EQ(l.log.size(), 2u);
  }
}

// A copy with some parts left out is still a copy: the rest is sent, while each omission is logged
// once over three ticks.
TEST(ClipboardLoop, APartLeftOutBesideTheRestIsLoggedOnceAndShownInStatus) {
  CaptureMemBoard board;
  board.content = Text("start", "quick-1");
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  l.log.clear();

  board.content = Text("caption", "quick-2");
  board.left_out = {{"image/bmp", "unsupported"}, {"text/html", "limit_exceeded"}};
  for (int i = 0; i < 3; ++i) l.clipboard.Tick(kCtx);
  // The rest is captured and sent as ever.
  ASSERT_EQ(eng.submitted.size(), 1u);
  EXPECT_EQ(eng.submitted[0], std::vector<std::string>{"caption"});
  EXPECT_EQ(l.log, (std::vector<std::string>{"left image/bmp out of the clipboard copy: unsupported",
                                             "left text/html out of the clipboard copy: limit_exceeded"}));
  auto err = l.clipboard.LastCaptureError();
  ASSERT_TRUE(err.has_value());
  // The status has room for one message, so the last part left out is the one shown.
  EXPECT_EQ(err->message, "left text/html out of the clipboard copy: limit_exceeded");

  // An offer's name that is no plain type is not repeated in the log.
  board.content = Text("other", "quick-3");
  // The type name comes from another program. Its line break would make one log entry look like
  // two, so the loop must replace the name.
  board.left_out = {{"image/x\nforged line", "unsupported"}};
  l.clipboard.Tick(kCtx);
  EXPECT_EQ(l.log.back(), "left an unnamed type out of the clipboard copy: unsupported");

  // A whole copy clears the status.
  board.content = Text("whole", "quick-4");
  board.left_out.clear();
  l.clipboard.Tick(kCtx);
  // Caption, other and whole: three submissions, none lost through the omissions.
  EXPECT_EQ(eng.submitted.size(), 3u);
  EXPECT_FALSE(l.clipboard.LastCaptureError().has_value());
}

// A board that can tell its generation spares the loop from reading large content over and over.
TEST(ClipboardLoop, AnUnchangedGenerationIsNotReadAgain) {
  testing::GenBoard board;
  board.content = Text("held for a long time");
  board.generation = "x1";
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  const int reads = board.reads;
  for (int i = 0; i < 10; ++i) l.clipboard.Tick(kCtx);
  // Ten ticks with the generation still at x1 add no read at all.
  EXPECT_EQ(board.reads, reads);
  // The same text copied again: one read, nothing reported.
  board.generation = "x2";
  l.clipboard.Tick(kCtx);
  l.clipboard.Tick(kCtx);
  // The new generation x2 costs one read on the first tick; the second tick already knows it. The
  // text is equal, so no change is reported.
  EXPECT_EQ(board.reads, reads + 1);
  EXPECT_EQ(eng.Changes(), 0u);
  // A new copy is read and reported, without the generation as copy id.
  board.generation = "x3";
  board.content = Text("new");
  l.clipboard.Tick(kCtx);
  ASSERT_EQ(eng.Changes(), 1u);
  // The generation only decides whether to read. It must not leak out as a copy id, which would
  // make equal text look like a new copy.
  EXPECT_EQ(eng.observations.back().copy_id, "");
}

// Only image capture failures are worth a log line; a display that is gone for a moment is passed
// over, and the next copy is sent as usual.
TEST(ClipboardLoop, NonImageReadErrorsAreQuiet) {
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  board.read_error = Error::New("display went away");
  l.clipboard.Tick(kCtx);
  EXPECT_TRUE(l.log.empty());
  board.read_error.reset();
  board.content = Text("after");
  l.clipboard.Tick(kCtx);
  EXPECT_EQ(eng.submitted.size(), 1u);
}

// Follows one received entry from the list to the board and makes sure that it does not come back
// as a local copy.
TEST(ClipboardLoop, ReceivedContentIsAppliedOnceAndItsEchoIsNotSent) {
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  // Placed before Initialize, so it belongs to the entries the loop finds at the start.
  eng.Receive("r-old", "from before");
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  l.clipboard.Tick(kCtx);
  // Listed at start: never applied automatically.
  EXPECT_TRUE(eng.begin_applies.empty());

  eng.Receive("r-new", "from the phone");
  // Receive has put the new entry at the front, so this sets the peer of r-new; the name callback
  // turns it into the event's device name.
  eng.received.front().peer_id = "dev1";
  l.clipboard.Tick(kCtx);
  ASSERT_EQ(eng.begin_applies.size(), 1u);
  EXPECT_TRUE(eng.begin_applies[0].automatic);
  ASSERT_EQ(board.written.size(), 1u);
  EXPECT_EQ(std::string(board.content.parts[0].data.begin(), board.content.parts[0].data.end()), "from the phone");
  ASSERT_EQ(eng.reports.size(), 1u);
  EXPECT_EQ(eng.reports[0].outcome, "applied");
  // The baseline took 1 and the loop's own write takes 2, without a separate change observation.
  EXPECT_EQ(eng.reports[0].sequence, 2u);
  EXPECT_FALSE(eng.reports[0].baseline_lease_id.empty());
  EXPECT_EQ(eng.dismissed, std::vector<std::string>{"r-new"});
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_EQ(l.events[0].kind, "received");
  EXPECT_EQ(l.events[0].peer, "device dev1");

  // The next ticks see the written content as already known.
  l.clipboard.Tick(kCtx);
  l.clipboard.Tick(kCtx);
  EXPECT_TRUE(eng.submitted.empty());
  EXPECT_EQ(eng.Changes(), 0u);
  // The imported baseline and the ticket's lease are both back with the engine.
  EXPECT_TRUE(eng.live_leases.empty());
}

// In each case an entry is listed after the start, but neither of two ticks may begin an apply or
// write to the board.
TEST(ClipboardLoop, AutomaticApplySkips) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&, MemBoard&)> arrange;
  };
  const Case cases[] = {
      {"channel without automatic apply",
       [](FakeEngine& e, MemBoard&) { e.Receive("r", "x", "chan", false); }},
      {"newest entry is being applied",
       [](FakeEngine& e, MemBoard&) {
         // The older entry is available, yet it must not be used as a fallback while the newest
         // one is busy.
         e.Receive("older", "x");
         e.Receive("r", "y");
         e.received.front().apply_state = "applying";
       }},
      {"local copy wins",
       [](FakeEngine& e, MemBoard& b) {
         e.Receive("r", "x");
         // Set together with the received entry, so the same tick finds both and has to prefer the
         // user's own copy.
         b.content = Text("copied locally just now");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemBoard board;
    board.content = Text("start");
    FakeEngine eng;
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    c.arrange(eng, board);
    l.clipboard.Tick(kCtx);
    l.clipboard.Tick(kCtx);
    EXPECT_TRUE(eng.begin_applies.empty());
    EXPECT_TRUE(board.written.empty());
  }
}

// The engine says that the clipboard moved on. This is a normal race, so there is no log line,
// just a fresh baseline.
TEST(ClipboardLoop, ConflictingBeginApplyEndsTheEpochQuietly) {
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  eng.Receive("r", "x");
  eng.begin_error = engine::NewErr(engine::kConflict, "the clipboard changed since the last observation");
  l.clipboard.Tick(kCtx);
  EXPECT_TRUE(l.log.empty());
  EXPECT_EQ(eng.observations.back().mode, "baseline");
  // The start's baseline and the new one: a single tick was enough to recover.
  EXPECT_EQ(eng.observations.size(), 2u);
  // Tried once only.
  eng.begin_error.reset();
  l.clipboard.Tick(kCtx);
  // The one recorded call is the refused one; the entry does not get a second attempt even though
  // the engine would now accept it.
  EXPECT_EQ(eng.begin_applies.size(), 1u);
}

// A write whose read-back shows something else must not count as applied, and the content found
// there has to be classified: someone else's copy is sent, a doubtful one is kept local.
TEST(ClipboardLoop, UnverifiedWriteIsReportedAsConflict) {
  // Another program takes the clipboard right after our write (a new copy
  // id: an ordinary change), or the board shows our mark over other bytes
  // (it may be ours: recorded local-only, never sent).
  struct Case {
    const char* name;
    std::string copy_id_after;
    bool local_only;
  };
  for (const Case& c : {Case{"taken by another program", "quick-x", false}, Case{"our mark, other bytes", "", true}}) {
    SCOPED_TRACE(c.name);
    CopyBoard board;
    board.content = Text("start", "quick-0");
    FakeEngine eng;
    eng.history["h1"] = eng.AddContent("text/plain", "history text");
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    // Swaps the content once the mark is set. With an empty copy_id_after the mark survives over
    // foreign bytes; otherwise quick-x replaces it.
    board.after_mark = [&](clip::Snapshot& s) {
      s = Text("someone else", c.copy_id_after.empty() ? s.copy_id : c.copy_id_after);
    };
    auto st = l.clipboard.UseHistory(kCtx, "h1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), "unavailable");
    EXPECT_EQ(st.error().message(), "could not write the clipboard");
    ASSERT_EQ(eng.reports.size(), 1u);
    EXPECT_EQ(eng.reports[0].outcome, "failed");
    EXPECT_EQ(eng.reports[0].error_code, "conflict");
    // Both cases reach the engine as a change, so it knows the current board either way.
    EXPECT_EQ(eng.observations.back().mode, "change");
    EXPECT_EQ(eng.observations.back().local_only, c.local_only);
    // One submission when another program took the clipboard, none when the content may be the
    // loop's own.
    EXPECT_EQ(eng.submitted.size(), c.local_only ? 0u : 1u);
    EXPECT_TRUE(eng.live_leases.empty());
  }
}

// While it is open whether a write landed, a new history request has to be refused before any
// ticket is taken from the engine.
TEST(ClipboardLoop, UseHistoryWhileAWriteIsUnconfirmedDoesNotAskTheEngine) {
  CopyBoard board;
  board.content = Text("start", "quick-0");
  FakeEngine eng;
  eng.history["h1"] = eng.AddContent("text/plain", "history text");
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  // The board writes and marks, but reading back fails: unconfirmed.
  board.after_write = [&](clip::Snapshot&) { board.read_error = Error::New("gone"); };
  ASSERT_FALSE(l.clipboard.UseHistory(kCtx, "h1").has_value());
  board.read_error.reset();
  board.after_write = nullptr;
  const size_t asked = eng.history_applies.size();
  // The tick inside reports the clipboard local-only (it may be ours) and
  // clears the doubt; make the next read fail again to keep it.
  board.read_error = Error::New("gone");
  auto st = l.clipboard.UseHistory(kCtx, "h1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the clipboard is not available");
  // The count is unchanged, so the refusal came from the loop and not from the engine.
  EXPECT_EQ(eng.history_applies.size(), asked);
  board.read_error.reset();
  l.clipboard.Tick(kCtx);
  ASSERT_FALSE(eng.observations.empty());
  // The first successful read resolves the doubt, but as the text may be the loop's own, it is
  // marked local-only.
  EXPECT_TRUE(eng.observations.back().local_only);
}

// Uses a context cancelled before the call, which stands for a caller who stopped waiting for the
// mutex.
TEST(ClipboardLoop, CommandsWhoseCallerGaveUpAreDropped) {
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  eng.history["h1"] = eng.AddContent("text/plain", "late");
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  cancel();
  auto use = l.clipboard.UseHistory(ctx, "h1");
  ASSERT_FALSE(use.has_value());
  EXPECT_EQ(use.error().code(), "cancelled");
  auto restore = l.clipboard.RestoreHistory(ctx, "h1", "req-1");
  ASSERT_FALSE(restore.has_value());
  auto send = l.clipboard.Send(ctx, Text("late copy"));
  ASSERT_FALSE(send.has_value());
  // None of the three commands touched the board or asked the engine for a history ticket.
  EXPECT_EQ(board.writes, 0);
  EXPECT_TRUE(eng.history_applies.empty());
  // A dropped restore leaves its request id free.
  ASSERT_TRUE(l.clipboard.RestoreHistory(kCtx, "h1", "req-1").has_value());
  EXPECT_EQ(board.writes, 1);
}

// Checks the three answers to a known request id: the recorded result for the same item, a
// conflict for another item, and new work once the record has expired.
TEST(ClipboardLoop, RestoreRequestsAreAnsweredFromTheReplayCache) {
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  eng.history["h1"] = eng.AddContent("text/plain", "one");
  eng.history["h2"] = eng.AddContent("text/plain", "two");
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);

  auto first = l.clipboard.RestoreHistory(kCtx, "h1", "req-1");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->sync_disposition, "dispatched");
  EXPECT_EQ(board.writes, 1);
  auto again = l.clipboard.RestoreHistory(kCtx, "h1", "req-1");
  ASSERT_TRUE(again.has_value());
  // The second answer came without a second write, and the sync was not started twice either.
  EXPECT_EQ(board.writes, 1);
  EXPECT_EQ(eng.synced_tokens.size(), 1u);

  auto other = l.clipboard.RestoreHistory(kCtx, "h2", "req-1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), "conflict");
  EXPECT_EQ(other.error().message(), "restore request_id already names another item");

  // Advancing by exactly the record's life is enough, since the limit itself counts as expired.
  // The id may then name another item.
  l.clock.Advance(kRestoreRecordLife);
  ASSERT_TRUE(l.clipboard.RestoreHistory(kCtx, "h2", "req-1").has_value());
  EXPECT_EQ(board.writes, 2);

  // Empty and 129 bytes lie just outside the accepted range of 1 to 128.
  for (std::string bad : {std::string(), std::string(129, 'x')}) {
    auto r = l.clipboard.RestoreHistory(kCtx, "h1", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "restore request_id is required (at most 128 bytes)");
  }
}

// Fills the cache with failures, which is quick because nothing has to be written. The clock
// stands still, so no record expires on the way.
TEST(ClipboardLoop, RestoreCacheIsBounded) {
  MemBoard board;
  FakeEngine eng;
  Loop l(board, eng);
  // Without an epoch every restore fails, and failures are recorded too.
  board.read_error = Error::New("no display");
  for (size_t i = 0; i < kMaxRestoreRecords; ++i) {
    auto r = l.clipboard.RestoreHistory(kCtx, "h", "req-" + std::to_string(i));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().message(), "the clipboard is not available");
  }
  // One request more than the limit is refused with its own code, which tells it apart from the
  // recorded failures.
  auto full = l.clipboard.RestoreHistory(kCtx, "h", "req-last");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code(), "resource_exhausted");
  // A repeat of a recorded request is still answered.
  auto repeat = l.clipboard.RestoreHistory(kCtx, "h", "req-3");
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error().message(), "the clipboard is not available");
}

// Send writes first and submits second, so the outcome of the submission decides only the answer
// and the event. Having no targets and having sync disabled both count as success but emit
// nothing; another error is returned.
TEST(ClipboardLoop, SendWritesRebasesAndSubmits) {
  struct Case {
    std::optional<std::string> submit_code;
    bool ok;
    size_t events;
  };
  for (const Case& c : {Case{std::nullopt, true, 1}, Case{"no_targets", true, 0}, Case{"sync_disabled", true, 0},
                        Case{"unavailable", false, 0}}) {
    SCOPED_TRACE(c.submit_code.value_or("ok"));
    MemBoard board;
    board.content = Text("start");
    FakeEngine eng;
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    const std::string first_epoch = eng.epoch;
    if (c.submit_code) eng.submit_error = engine::NewErr(*c.submit_code, "refused");
    auto st = l.clipboard.Send(kCtx, Text("handed over"));
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(board.writes, 1);
    // The request is recorded even when the engine refuses it, so its fields can be checked in all
    // four cases.
    ASSERT_EQ(eng.submit_requests.size(), 1u);
    EXPECT_TRUE(eng.submit_requests[0].request_id.starts_with("send-"));
    // The five characters of the prefix and 16 random ones make 21.
    EXPECT_EQ(eng.submit_requests[0].request_id.size(), 21u);
    EXPECT_EQ(eng.submit_requests[0].origin, "explicit");
    EXPECT_EQ(l.events.size(), c.events);
    // A new epoch whose baseline is the written text: the tick is quiet.
    EXPECT_NE(eng.epoch, first_epoch);
    l.clipboard.Tick(kCtx);
    EXPECT_EQ(eng.Changes(), 0u);
    EXPECT_TRUE(eng.live_leases.empty());
  }
}

// Two ways for Send to fail: the content is replaced before the read-back, or the board refuses
// the write.
TEST(ClipboardLoop, SendReportsAChangedClipboard) {
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  // Replaces the text after the write has landed, as a user copying at that very moment would.
  board.after_write = [](clip::Snapshot& s) { s = Text("raced"); };
  auto st = l.clipboard.Send(kCtx, Text("handed over"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), "conflict");
  EXPECT_EQ(st.error().message(), "clipboard changed during copy");
  // The content that won was reported as a change.
  ASSERT_EQ(eng.submitted.size(), 1u);
  // The failed call has already observed the winner, so no extra tick is needed for it to be sent.
  EXPECT_EQ(eng.submitted[0][0], "raced");

  board.after_write = nullptr;
  board.write_error = Error::New("refused");
  st = l.clipboard.Send(kCtx, Text("x"));
  ASSERT_FALSE(st.has_value());
  // A write that did not land passes the board's own error through unchanged.
  EXPECT_EQ(st.error().Text(), "refused");
}

// A board whose content another thread may change while the loop runs.
class LockedBoard : public Board {
 public:
  Result<clip::Snapshot> Read() override {
    std::lock_guard l(mu);
    return content;
  }
  Status Write(const clip::Snapshot& s) override {
    std::lock_guard l(mu);
    content = s;
    return Ok();
  }
  void Set(clip::Snapshot s) {
    std::lock_guard l(mu);
    content = std::move(s);
  }
  // Gives the first part as a string, or an empty one for an empty board, so a waiting test can
  // poll it while the loop thread writes.
  std::string Text() {
    std::lock_guard l(mu);
    if (content.parts.empty()) return "";
    return std::string(content.parts[0].data.begin(), content.parts[0].data.end());
  }
  // Guards content, which the test thread and the loop thread both use.
  std::mutex mu;
  clip::Snapshot content;
};

// Runs the real loop on its own thread. Initialize is not called here, so becoming ready is the
// work of Run.
TEST(ClipboardLoop, RunTicksOnTheTimerAndStopsWithTheContext) {
  LockedBoard board;
  board.Set(Text("start"));
  FakeEngine eng;
  std::mutex events_mu;
  std::vector<api::Event> events;
  runtime::FakeClock clock;
  Options o;
  o.engine = &eng;
  o.board = &board;
  o.stage = testing::MemoryStager();
  o.clock = &clock;
  o.emit = [&](const api::Event& e) {
    // The callback runs on the loop's thread while the test checks the vector, hence the lock on
    // both sides.
    std::lock_guard l(events_mu);
    events.push_back(e);
  };
  Clipboard clipboard(std::move(o));
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  std::thread run([&, ctx = ctx] { clipboard.Run(ctx); });
  // Time moves only when the test moves it; each step gives the loop
  // thread a chance to take the tick before the next one.
  auto advance_until = [&](const std::function<bool()>& done) {
    // Each failed check moves the clock by one poll period; the limit of 20 seconds is real time
    // and only ends a test that hangs.
    return base::testing::WaitUntil(
        [&] {
          if (done()) return true;
          clock.Advance(kDefaultPoll);
          return false;
        },
        std::chrono::seconds(20));
  };
  ASSERT_TRUE(advance_until([&] { return clipboard.Ready(); }));
  board.Set(Text("copied while running"));
  EXPECT_TRUE(advance_until([&] {
    std::lock_guard l(events_mu);
    return !events.empty();
  }));
  cancel();
  // The join has to come before the engine is read, because its records carry no lock in this
  // test.
  run.join();
  // Reading the fake engine's record is safe once the loop has stopped.
  ASSERT_GE(eng.submitted.size(), 1u);
  EXPECT_EQ(eng.submitted[0][0], "copied while running");
}

// An admission must wake the loop by itself. The clock is moved only until the loop is ready and
// listening, and stands still afterwards.
TEST(ClipboardLoop, AdmittedContentIsAppliedWithoutWaitingForATick) {
  LockedBoard board;
  board.Set(Text("start"));
  testing::AdmittingEngine eng;
  const std::string content = eng.AddContent("text/plain", "from the phone");
  runtime::FakeClock clock;
  Options o;
  o.engine = &eng;
  o.board = &board;
  o.stage = testing::MemoryStager();
  o.clock = &clock;
  Clipboard clipboard(std::move(o));
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  std::thread run([&, ctx = ctx] { clipboard.Run(ctx); });
  // A loaded machine may take long to start the loop thread: time moves
  // until it is ready, however many steps that takes.
  (void)base::testing::WaitUntil(
      [&] {
        if (clipboard.Ready() && eng.Asked()) return true;
        clock.Advance(kDefaultPoll);
        return false;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(clipboard.Ready());
  ASSERT_TRUE(eng.Asked()) << "the loop never asked to hear of admissions";
  // From here the fake clock stands still: no tick can do the apply.
  eng.Admit("r1", content);
  // Waits in real time for the loop's thread; with the fake clock stopped, only the admission
  // signal can bring the text to the board.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return board.Text() == "from the phone"; }, std::chrono::seconds(10)));
  cancel();
  run.join();
  EXPECT_EQ(board.Text(), "from the phone");
  ASSERT_EQ(eng.reports.size(), 1u);
  EXPECT_EQ(eng.reports[0].outcome, engine::kApplyApplied);
  EXPECT_EQ(eng.dismissed, std::vector<std::string>{"r1"});
}

// A board that signals its changes, as the X11 and Wayland boards do.
class SignallingBoard : public LockedBoard, public ChangesBoard {
 public:
  // Called by the loop to leave its two callbacks here, which the test then fires by hand through
  // Changed and Closed.
  void ClipboardChanges(const runtime::Context&, std::function<void()> changed, std::function<void()> closed) override {
    std::lock_guard l(cb_mu);
    changed_ = std::move(changed);
    closed_ = std::move(closed);
  }
  // Lets the test wait until the loop has registered; a signal fired earlier would reach nobody.
  bool Watched() {
    std::lock_guard l(cb_mu);
    return static_cast<bool>(changed_);
  }
  void Changed() { call(changed_); }
  void Closed() { call(closed_); }

 private:
  // Copies the callback under the lock and runs it after the lock is gone, so a callback that
  // comes back into this board cannot deadlock on cb_mu.
  void call(std::function<void()>& f) {
    std::function<void()> g;
    {
      std::lock_guard l(cb_mu);
      g = f;
    }
    if (g) g();
  }
  std::mutex cb_mu;
  std::function<void()> changed_, closed_;
};

// An admitting engine that counts how often the loop looks at the list.
class CountingEngine : public testing::AdmittingEngine {
 public:
  // Counts each look at the list, which the test uses as the visible sign of a tick. The counter
  // is atomic because the test reads it while the loop runs.
  Result<std::vector<engine::ReceivedContent>> ListReceived(const Ctx& ctx) override {
    lists.fetch_add(1);
    return AdmittingEngine::ListReceived(ctx);
  }
  // Holds the lock around the base call so that Observed can read the number of observations from
  // the test's thread.
  Result<engine::ObservationResult> ObserveClipboard(const Ctx& ctx, const engine::Observation& o) override {
    std::lock_guard l(mu);
    return AdmittingEngine::ObserveClipboard(ctx, o);
  }
  size_t Observed() {
    std::lock_guard l(mu);
    return observations.size();
  }
  std::atomic<int> lists{0};
};

// With the board signalling every change and the engine every admission,
// the loop's timer is only a safety net: an idle loop sleeps kQuietPoll
// between ticks. Anything left to retry, or a board that stopped
// signalling, brings the ordinary period back.
TEST(ClipboardLoop, SleepsWhileTheBoardAndTheEngineSignal) {
  SignallingBoard board;
  board.Set(Text("start"));
  CountingEngine eng;
  const std::string content = eng.AddContent("text/plain", "from the phone");
  runtime::FakeClock clock;
  Options o;
  o.engine = &eng;
  o.board = &board;
  o.stage = testing::MemoryStager();
  o.clock = &clock;
  Clipboard clipboard(std::move(o));
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  std::thread run([&, ctx = ctx] { clipboard.Run(ctx); });
  // Stops the loop on each way out, including a failed ASSERT, which returns early. A std::thread
  // destroyed while still joinable would end the whole test program.
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, run};
  // No timer set gives zero, which neither passes as quiet nor moves the clock, so settle just
  // looks again.
  auto until_next = [&] { return clock.UntilNextTimer().value_or(runtime::Duration::zero()); };
  // Ordinary ticks run until the loop has nothing left to verify (it
  // starts, or its own write is confirmed on a tick), then it goes quiet:
  // its next tick is further away than an ordinary period.
  auto settle = [&] {
    return base::testing::WaitUntil(
        [&] {
          if (clipboard.Ready() && eng.Asked() && board.Watched() && until_next() > kDefaultPoll) return true;
          // Moves time only when a full ordinary period lies ahead, so the clock is not pushed
          // while the loop is still busy with a tick.
          if (until_next() == kDefaultPoll) clock.Advance(kDefaultPoll);
          return false;
        },
        std::chrono::seconds(20));
  };
  ASSERT_TRUE(settle()) << "the loop never went quiet";
  EXPECT_EQ(until_next(), kQuietPoll);

  // A whole ordinary period passes without a look at the list.
  const int before = eng.lists.load();
  clock.Advance(kDefaultPoll);
  // Watches for 200 real milliseconds, enough for a wrongly woken loop to show itself in the
  // counter.
  EXPECT_NEVER(eng.lists.load() != before, std::chrono::milliseconds(200));

  // A change the board signals is still seen at once, and an admission
  // applied, with the clock standing still.
  board.Set(Text("copied here"));
  board.Changed();
  // The baseline is the first observation and the signalled copy the second. The admission has to
  // wait for it, or the unreported local copy could win over the received text.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return eng.Observed() >= 2; }, std::chrono::seconds(10)));
  eng.Admit("r1", content);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return board.Text() == "from the phone"; }, std::chrono::seconds(10)));

  // The safety net still ticks.
  ASSERT_TRUE(settle()) << "the loop never went quiet after its write";
  const int quiet = eng.lists.load();
  // At most the quiet period, since part of it may already have passed.
  EXPECT_LE(until_next(), kQuietPoll);
  // Jumps exactly to the next timer, so the list is looked at again without any signal from board
  // or engine.
  clock.Advance(until_next());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return eng.lists.load() > quiet; }, std::chrono::seconds(10)));

  // Without the board's signals the loop polls again.
  board.Closed();
  // With the signals closed the timer has to shrink to the ordinary period on its own; the clock
  // is not moved here.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return until_next() == kDefaultPoll; }, std::chrono::seconds(10)))
      << "next tick in " << std::chrono::duration_cast<std::chrono::milliseconds>(until_next()).count() << " ms";
}

// An engine that takes external clients' writes.
class ExternalEngine : public FakeEngine, public ExternalObserveEngine {
 public:
  // Records the call before it may refuse, so refused reports can be inspected too. An accepted
  // one runs through ObserveClipboard, which keeps the fake's epoch and observations in step with
  // the loop.
  Result<uint64_t> ExternalObserve(const Ctx& ctx, const ExternalClipboardObservation& o) override {
    external.push_back(o);
    if (external_error) return Fail(*external_error);
    auto r = ObserveClipboard(ctx, o.observation);
    if (!r) return Fail(r.error());
    return next_sequence++;
  }
  // Builds the path from the part id, so a.txt becomes /home/u/a.txt.
  Result<std::string> LocalFilePath(const Ctx&, const std::string&, const std::string& part_id) override {
    return "/home/u/" + part_id;
  }
  // The name serves as part id as well, and the size 3 matches the three bytes stored.
  void PutFile(const std::string& id, const std::string& name) {
    contents[id] = testing::StoredContent{id, {{name, "file", "", name, 3, false}}, {"abc"}};
  }
  // The content ids whose leases are still open.
  std::multiset<std::string> Leased() const {
    // A multiset, so two open leases on the same content would show up as two entries.
    std::multiset<std::string> out;
    for (const auto& [lease, content] : live_leases) out.insert(content);
    return out;
  }
  void Put(const std::string& id, const std::string& text) {
    contents[id] = testing::StoredContent{
        id, {{"p0", "representation", "text/plain", "", static_cast<int64_t>(text.size()), false}}, {text}};
  }
  std::vector<ExternalClipboardObservation> external;
  std::optional<Error> external_error;
  // Starts far from the loop's own numbers, so a test can tell the engine's answer from the
  // observation's sequence.
  uint64_t next_sequence = 41;
};

// Follows an external client's copy through to its end: written once, reported with the client's
// write id, and made the baseline of a new epoch.
TEST(ClipboardLoop, ExternalCopyWritesMakesTheBaselineAndReportsTheClientsWrite) {
  MemBoard board;
  board.content = Text("before");
  ExternalEngine eng;
  eng.Put("ext-1", "from the API");
  Loop l(board, eng);
  l.clipboard.Initialize(kCtx);
  const std::string first_epoch = eng.epoch;

  auto seq = l.clipboard.CopyExternal(kCtx, "ext-1", "write-7");
  ASSERT_TRUE(seq.has_value()) << seq.error().Text();
  // The number comes from ExternalObserve; the observation sent along with it carries 1, as
  // checked below.
  EXPECT_EQ(*seq, 41u);
  ASSERT_EQ(board.written.size(), 1u);
  EXPECT_EQ(board.content, Text("from the API"));
  ASSERT_EQ(eng.external.size(), 1u);
  const auto& o = eng.external[0];
  EXPECT_EQ(o.client_write_id, "write-7");
  EXPECT_EQ(o.observation.mode, engine::kObserveBaseline);
  EXPECT_EQ(o.observation.sequence, 1u);
  EXPECT_FALSE(o.observation.lease_id.empty());
  EXPECT_NE(eng.epoch, first_epoch);
  // The written content is the baseline: the next tick reports nothing.
  l.clipboard.Tick(kCtx);
  // Without the new baseline this tick would report the client's text as a local change.
  EXPECT_EQ(eng.Changes(), 0u);
  EXPECT_TRUE(eng.live_leases.empty()) << "every lease was released";
  EXPECT_EQ(eng.bad_releases, 0);
}

// Three failures at different depths: before the write, in the write and after it. The table tells
// for each whether the board was written and whether the epoch survives; no lease may stay open in
// any of them.
TEST(ClipboardLoop, ExternalCopyFailuresAnswerNoSequenceAndKeepNoLease) {
  struct Case {
    const char* name;
    std::string content_id;
    std::optional<Error> write_error;
    std::optional<Error> external_error;
    bool written;
    bool epoch_kept;
  };
  const Case cases[] = {
      {"unknown content", "missing", std::nullopt, std::nullopt, false, true},
      {"board write fails", "ext-1", Error::New("display gone"), std::nullopt, false, true},
      {"report refused", "ext-1", std::nullopt, engine::NewErr(engine::kUnavailable, "service gone"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemBoard board;
    board.content = Text("before");
    ExternalEngine eng;
    eng.Put("ext-1", "from the API");
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    board.write_error = c.write_error;
    eng.external_error = c.external_error;
    auto seq = l.clipboard.CopyExternal(kCtx, c.content_id, "write-1");
    EXPECT_FALSE(seq.has_value());
    EXPECT_EQ(board.written.size(), c.written ? 1u : 0u);
    EXPECT_EQ(l.clipboard.Ready(), c.epoch_kept) << "a failed report leaves the loop without an epoch";
    EXPECT_TRUE(eng.live_leases.empty());
    EXPECT_EQ(eng.bad_releases, 0);
  }

  // An engine that cannot take the report: the clipboard is not touched.
  MemBoard board;
  board.content = Text("before");
  // This engine does not implement the external report, so the copy is refused before its content
  // is even looked up.
  FakeEngine plain;
  Loop l(board, plain);
  l.clipboard.Initialize(kCtx);
  auto seq = l.clipboard.CopyExternal(kCtx, "ext-1", "write-1");
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(AsCode(seq.error()), "unavailable");
  EXPECT_TRUE(board.written.empty());
}

// A file copy leaves only paths on the board, so the lease that keeps the files has to last as
// long as the board may show them. The three blocks check when it changes hands.
TEST(ClipboardLoop, ExternalCopyOfFilesKeepsTheirLeaseUntilOtherContentReplacesThem) {
  using Leases = std::multiset<std::string>;
  // Gives each block the same start: one text, two file contents and an unrelated text on the
  // board.
  const auto setup = [](MemBoard& board, ExternalEngine& eng) {
    board.content = Text("before");
    eng.Put("text", "plain words");
    eng.PutFile("files-1", "a.txt");
    eng.PutFile("files-2", "b.txt");
  };
  {
    SCOPED_TRACE("text over files releases the files' lease");
    MemBoard board;
    ExternalEngine eng;
    setup(board, eng);
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    ASSERT_TRUE(l.clipboard.CopyExternal(kCtx, "files-1", "w1").has_value());
    EXPECT_EQ(board.content.files.size(), 1u);
    // The call is over, yet exactly one lease stays open, for the files now on the board.
    EXPECT_EQ(eng.Leased(), Leases{"files-1"});
    ASSERT_TRUE(l.clipboard.CopyExternal(kCtx, "text", "w2").has_value());
    EXPECT_EQ(eng.Leased(), Leases{});
    EXPECT_EQ(eng.bad_releases, 0);
  }
  {
    SCOPED_TRACE("files over files: a failed board write keeps the old lease");
    MemBoard board;
    ExternalEngine eng;
    setup(board, eng);
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    ASSERT_TRUE(l.clipboard.CopyExternal(kCtx, "files-1", "w1").has_value());
    board.write_error = Error::New("display gone");
    EXPECT_FALSE(l.clipboard.CopyExternal(kCtx, "files-2", "w2").has_value());
    // The write did not land, so the board still shows the first files and their lease must
    // survive, while the one taken for files-2 is returned.
    EXPECT_EQ(eng.Leased(), Leases{"files-1"});
    board.write_error.reset();
    ASSERT_TRUE(l.clipboard.CopyExternal(kCtx, "files-2", "w3").has_value());
    EXPECT_EQ(eng.Leased(), Leases{"files-2"});
    EXPECT_EQ(eng.bad_releases, 0);
  }
  {
    SCOPED_TRACE("files over files: once written, the new lease replaces the old even when the read-back fails");
    MemBoard board;
    ExternalEngine eng;
    setup(board, eng);
    Loop l(board, eng);
    l.clipboard.Initialize(kCtx);
    ASSERT_TRUE(l.clipboard.CopyExternal(kCtx, "files-1", "w1").has_value());
    // Lets the write land and then breaks the read, so the copy fails although the board already
    // holds the second file.
    board.after_write = [&board](clip::Snapshot&) { board.read_error = Error::New("busy"); };
    EXPECT_FALSE(l.clipboard.CopyExternal(kCtx, "files-2", "w2").has_value());
    // The loop goes by what was written: the board has b.txt, so its lease is the one kept, even
    // though the caller got an error.
    EXPECT_EQ(eng.Leased(), Leases{"files-2"});
    EXPECT_EQ(eng.bad_releases, 0);
  }
}

}  // namespace
}  // namespace kivo::clipboardintegration
