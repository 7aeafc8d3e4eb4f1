/*
 * Checks the marks TrackedBoard hands out: what goes into them, which write they name and when
 * they stop matching. The tests write through a wrapper around an in-memory board, then change
 * that board's content, generation or marker directly to play the part of another program.
 * Expected marks are spelled out as serial, colon and ClipboardMark, so the number of successful
 * writes so far matters: adding one to a test shifts the serials after it. Writes builds the
 * operations that write back through the wrapper, as Apply requires.
 */
#include "internal/clipboardintegration/tracked.h"

#include <gtest/gtest.h>
#include <re2/re2.h>


#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/localapi/errors.h"

namespace kivo::clipboardintegration {
namespace {

using testing::CopyBoard;
using testing::GenBoard;
using testing::MemBoard;
using testing::Text;

// Built once on first use and returned by reference, so the context stays valid for the calls that
// take it by reference.
const runtime::Context& Bg() {
  static const runtime::Context ctx = runtime::Context::Background();
  return ctx;
}

clip::Snapshot Files(std::vector<std::string> paths) {
  clip::Snapshot s;
  for (auto& p : paths) {
    clip::File f;
    f.path = p;
    // "/home/u/a" gives "a". Without a slash rfind returns npos, adding 1 wraps it to 0, and the
    // whole path becomes the name.
    f.name = p.substr(p.rfind('/') + 1);
    s.files.push_back(f);
  }
  return s;
}

TEST(ClipboardMark, DependsOnContentAndPathsOnly) {
  EXPECT_EQ(ClipboardMark(clip::Snapshot{}), "");
  clip::Snapshot a = Text("hello");
  clip::Snapshot b = Text("hello", "quick-other");
  // Where a copy came from is not part of what the clipboard holds, so `b` must keep the mark of
  // `a`.
  b.source_application = sourceapp::Application{"linux", "App", "App", "clipboard_owner", {}};
  EXPECT_EQ(ClipboardMark(a), ClipboardMark(b));
  EXPECT_TRUE(RE2::FullMatch(ClipboardMark(a), "[0-9a-f]{64}"));
  EXPECT_NE(ClipboardMark(a), ClipboardMark(Text("hello!")));

  const auto ab = Files({"/home/u/a", "/home/u/b"});
  EXPECT_FALSE(ClipboardMark(ab).empty()) << "files alone have a mark";
  // Both lists sort to the same order before hashing. In the next check the paths are still 9
  // bytes long each, so the length prefixes agree and only the path text can tell the marks apart.
  EXPECT_EQ(ClipboardMark(ab), ClipboardMark(Files({"/home/u/b", "/home/u/a"})));
  EXPECT_NE(ClipboardMark(ab), ClipboardMark(Files({"/home/u/a", "/home/u/c"})));
}

TEST(NewCopyID, IsQuickAndThirtyTwoHexDigits) {
  const std::string a = NewCopyID();
  EXPECT_TRUE(RE2::FullMatch(a, "quick-[0-9a-f]{32}")) << a;
  // Each id draws 16 random bytes, so two equal ones are too unlikely to disturb the test.
  EXPECT_NE(a, NewCopyID());
}

// An apply operation that writes `s` through the wrapper, as the adapter
// does when it performs a restore.
TrackedBoard::ApplyOp Writes(TrackedBoard& t, clip::Snapshot s, std::vector<std::string>* copy_ids = nullptr) {
  // The snapshot is captured by value, so the operation can run after the caller's temporary is
  // gone; the wrapper and the `copy_ids` list are only referred to and must outlive it.
  return [&t, s, copy_ids](const runtime::Context&, const std::string& copy_id, const std::string&) -> Status {
    if (copy_ids) copy_ids->push_back(copy_id);
    return t.WriteWithCopyID(s, copy_id).err ? Fail(Error::New("write failed")) : Ok();
  };
}

TEST(TrackedBoard, ApplyMarksItsOwnWriteUntilAnotherReplacesIt) {
  MemBoard board;
  TrackedBoard t(board);
  std::vector<std::string> ids;
  // The plain operation may be null here, because with `plain` false only the restore is looked
  // at.
  auto mark = t.Apply(Bg(), "h1", false, Writes(t, Text("one"), &ids), nullptr);
  ASSERT_TRUE(mark.has_value()) << mark.error().Text();
  EXPECT_EQ(*mark, "1:" + ClipboardMark(Text("one")));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ids[0].starts_with("quick-"));
  EXPECT_TRUE(t.Matches(*mark));
  EXPECT_FALSE(t.Matches(""));
  // Right serial, wrong content: marks are compared as whole strings, so this is turned down
  // before the board is read.
  EXPECT_FALSE(t.Matches("1:" + ClipboardMark(Text("two"))));

  // Another program copies: the board no longer holds the write.
  board.content = Text("someone else");
  EXPECT_FALSE(t.Matches(*mark));
  // This board has no generation, so the check goes by content alone and the same text coming back
  // matches again.
  board.content = Text("one");
  EXPECT_TRUE(t.Matches(*mark));

  // The same content written again through the wrapper ends the match.
  ASSERT_TRUE(t.Write(Text("one")).has_value());
  EXPECT_FALSE(t.Matches(*mark));
  // The apply was write 1 and the Write above is write 2; the content is the same, so only the
  // serial separates the two marks.
  EXPECT_TRUE(t.Matches("2:" + ClipboardMark(Text("one"))));
}

TEST(TrackedBoard, ApplyFailsWhenItsWriteWasNotExactlyOneMarkedWrite) {
  struct Case {
    const char* name;
    std::function<TrackedBoard::ApplyOp(TrackedBoard&)> op;
  };
  // Each operation reports success, so Apply can tell only from its own record. Starting from 0,
  // no write leaves the serial at 0, the empty snapshot moves it to 1 with an empty mark, and two
  // writes move it to 2.
  const Case cases[] = {
      {"no write", [](TrackedBoard&) { return TrackedBoard::ApplyOp([](auto&, auto&, auto&) { return Ok(); }); }},
      {"an empty snapshot", [](TrackedBoard& t) { return Writes(t, clip::Snapshot{}); }},
      {"two writes",
       [](TrackedBoard& t) {
         return TrackedBoard::ApplyOp([&t](auto&, auto&, auto&) -> Status {
           (void)t.Write(Text("a"));
           (void)t.Write(Text("b"));
           return Ok();
         });
       }},
  };
  for (const Case& c : cases) {
    MemBoard board;
    // A new wrapper for each case starts the serial at 0 again.
    TrackedBoard t(board);
    auto mark = t.Apply(Bg(), "h", false, c.op(t), nullptr);
    ASSERT_FALSE(mark.has_value()) << c.name;
    EXPECT_TRUE(mark.error().Is(kErrClipboardChanged)) << c.name << ": " << mark.error().Text();
  }
}

TEST(TrackedBoard, FailedBoardWriteChangesNothing) {
  MemBoard board;
  TrackedBoard t(board);
  auto mark = t.Apply(Bg(), "h", false, Writes(t, Text("kept")), nullptr);
  ASSERT_TRUE(mark.has_value());
  board.write_error = Error::New("display gone");
  EXPECT_FALSE(t.Write(Text("lost")).has_value());
  // The board still shows "kept", so its mark has to survive the failed attempt.
  EXPECT_TRUE(t.Matches(*mark));
  board.write_error.reset();
  // This is the second successful write; had the failed one been counted, the serial would be 3.
  ASSERT_TRUE(t.Write(Text("next")).has_value());
  EXPECT_TRUE(t.Matches("2:" + ClipboardMark(Text("next")))) << "the failed write was not counted";
}

TEST(TrackedBoard, PlainAndLocalOnlyPaths) {
  MemBoard board;
  TrackedBoard t(board);
  int calls = 0;
  // Wraps an operation so that each run adds one to the shared `calls`; `op` itself is copied into
  // the lambda and so outlives the argument.
  auto counting = [&](TrackedBoard::ApplyOp op) {
    return TrackedBoard::ApplyOp([&calls, op](auto& ctx, auto& id, auto& h) {
      ++calls;
      return op(ctx, id, h);
    });
  };
  // Refused before anything is drawn or sent.
  auto refused = t.ApplyLocalOnly(Bg(), "h", true, counting(Writes(t, Text("x"))),
                                  [&](auto&, auto&) -> Status {
                                    ++calls;
                                    return Ok();
                                  });
  ASSERT_FALSE(refused.has_value());
  auto r = api::AsRefusal(refused.error());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "local_only cannot be combined with plain");
  EXPECT_EQ(r->reason, "invalid_argument");
  EXPECT_EQ(r->status, 400);
  // Neither the plain operation nor the local use ran, so the refusal came ahead of both.
  EXPECT_EQ(calls, 0);

  // Plain goes through the plain-text operation, not the restore.
  auto plain = t.Apply(Bg(), "h", true, [](auto&, auto&, auto&) -> Status { return Fail(Error::New("restore")); },
                       counting(Writes(t, Text("plain text"))));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(t.Matches(*plain));

  // The reason "plain" is translated to kErrNoPlainText. In the call after this one the reason
  // "not_found" must come through with its own text. The restore can be null in both, as the plain
  // path does not look at it.
  auto no_plain = t.Apply(Bg(), "h", true, nullptr, [](auto&, auto&, auto&) -> Status {
    return Fail(api::MakeRefusal("item has no text", "plain", 409));
  });
  ASSERT_FALSE(no_plain.has_value());
  EXPECT_TRUE(no_plain.error().Is(kErrNoPlainText));
  const Error other = api::MakeRefusal("history item not found", "not_found", 404);
  auto passed = t.Apply(Bg(), "h", true, nullptr, [&](auto&, auto&, auto&) -> Status { return Fail(other); });
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(api::ReasonOf(passed.error()), "not_found");
  EXPECT_EQ(passed.error().Text(), "history item not found");

  // Local only: through the local use; without one the write never happens.
  auto local = t.ApplyLocalOnly(Bg(), "h2", false, nullptr, [&](auto&, const std::string& h) -> Status {
    EXPECT_EQ(h, "h2");
    // A local use is given no copy id, so it writes with the plain Write, which is counted all the
    // same.
    return t.Write(Text("local"));
  });
  ASSERT_TRUE(local.has_value());
  // The plain apply was write 1. The calls between it and this one failed without writing, so this
  // is write 2.
  EXPECT_EQ(*local, "2:" + ClipboardMark(Text("local"))) << "only writes that happened count";
  auto none = t.ApplyLocalOnly(Bg(), "h", false, nullptr, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrClipboardChanged));
}

// Capture markers, no copy ids and no generation.
class MarkerBoard : public MemBoard, public CaptureBoard {
 public:
  // Goes through Read, so the base board's read counter and read_error apply here too; a failed
  // read passes its error on without a marker.
  Result<CaptureRead> ReadForCapture() override {
    auto s = Read();
    if (!s) return Fail(s.error());
    return CaptureRead{*s, marker};
  }
  std::string marker;
};

TEST(TrackedBoard, WithoutGenerationMatchesReadsBackAndABlockedReadNeverMatches) {
  MarkerBoard board;
  TrackedBoard t(board);
  ASSERT_TRUE(t.Write(Text("secret")).has_value());
  // Write returns only a status, so the expected mark is built by hand, with serial 1 for the
  // first write.
  const std::string mark = "1:" + ClipboardMark(Text("secret"));
  // Taken after the write, so that only the reads made by Matches are counted below.
  const int reads = board.reads;
  EXPECT_TRUE(t.Matches(mark));
  EXPECT_TRUE(t.Matches(mark));
  EXPECT_EQ(board.reads, reads + 2) << "every check reads the clipboard";
  board.marker = "password-manager";
  // The content is still "secret"; the marker alone ends the match.
  EXPECT_FALSE(t.Matches(mark));
  // Cleared first, so that the failed read is the only thing left to turn the mark down.
  board.marker.clear();
  board.read_error = Error::New("busy");
  EXPECT_FALSE(t.Matches(mark));
}

TEST(TrackedBoard, WithGenerationMatchesWithoutReading) {
  GenBoard board;
  // Set before the write, because the wrapper records the generation as part of that write and
  // compares later values with it.
  board.generation = "x7";
  TrackedBoard t(board);
  ASSERT_TRUE(t.Write(Text("a")).has_value());
  const std::string mark = "1:" + ClipboardMark(Text("a"));
  const int reads = board.reads;
  EXPECT_TRUE(t.Matches(mark));
  // Equal generations settle the question, so the content is not read back.
  EXPECT_EQ(board.reads, reads);
  // Content unchanged but the generation moved: another owner took it.
  board.generation = "x8";
  EXPECT_FALSE(t.Matches(mark));
}

TEST(TrackedBoard, PassesAbilitiesThroughWithDefaults) {
  CopyBoard copy;
  TrackedBoard tc(copy);
  EXPECT_TRUE(tc.HasCopyID());
  EXPECT_TRUE(CarriesCopyID(tc));
  WriteOutcome out = WriteBoard(tc, "quick-prev", Text("c"));
  EXPECT_FALSE(out.err.has_value());
  // The caller passed "quick-prev" but the board answered with an id of its own. The wrapper hands
  // that back unchanged and also records it as the generation of this write.
  EXPECT_EQ(out.mark, "quick-1") << "the board's own copy id comes back";
  EXPECT_FALSE(tc.SupportsOriginalImages());

  testing::OriginalsBoard originals;
  TrackedBoard to(originals);
  EXPECT_TRUE(to.SupportsOriginalImages());
  EXPECT_TRUE(to.SupportsOriginalImageRead());
  EXPECT_FALSE(to.HasCopyID());
  // A missing ability gives an empty value, not an error, and an empty generation is what sends
  // Matches to the read-back.
  EXPECT_EQ(to.ClipboardGeneration(), "");
  EXPECT_TRUE(to.ReadFileImage("quick-1").empty());
  originals.content = Text("r");
  auto cap = to.ReadForCapture();
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->marker, "");
  // The snapshot passes through the wrapper with its content intact, which the read-back
  // comparison in Matches depends on.
  EXPECT_EQ(ClipboardMark(cap->snapshot), ClipboardMark(Text("r")));
  bool closed = false;
  // `closed` runs before the call returns, so a local flag captured by reference is enough.
  to.ClipboardChanges(Bg(), [] {}, [&] { closed = true; });
  EXPECT_TRUE(closed) << "no change signal: watching ends at once";
}

}  // namespace
}  // namespace kivo::clipboardintegration
