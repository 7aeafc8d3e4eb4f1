// The engine's content leases for clients (RetainContent, ReadContent,
// ReleaseContent) with the real content slot installed: they reach the
// content store, not the least forms that answer while no store exists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

// Everything `r` gives until its end.
Result<std::string> ReadAll(PartByteReader& r) {
  std::string out;
  // A full read fills three bytes, so the 26-byte kText takes at least nine reads, plus the one
  // that reports the end.
  std::vector<uint8_t> buf(3);  // small, so the stream is read in several steps
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end of the stream, not an error; on an error the bytes gathered
    // so far are dropped.
    if (*n == 0) return out;
    // Append just the *n bytes given: after eight full reads of kText two bytes are left, and the
    // third byte of the buffer would still be an old one.
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Works from both sides: the calls under test go through the engine, while imports and the lease
// and content counts go straight to the store behind the slot.
class ContentLeasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    NewSeams seams;
    seams.clock = &clock_;
    FillRealSlots(seams, clock_, RealSlotOptions{});
    // Taken before the seams move into the engine. The pointer owns nothing, so it must not be
    // used once the engine is destroyed.
    slot_ = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
    ASSERT_NE(slot_, nullptr);
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    // The tests use the store without checking it for null, so setup stops here if creating the
    // engine did not open it.
    ASSERT_NE(slot_->content_store(), nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, when there may be no engine
    // yet.
    if (e_) (void)e_->Close(Bg());
  }

  // Two representations, as received content holds them; the import's own
  // lease stays with the test.
  content::ContentHandle Import() {
    // The input holds plain pointers to these two readers, so they must stay alive until
    // ImportContent returns.
    wire::MemoryReader text{std::string_view(kText)};
    wire::MemoryReader html{std::string_view(kHtml)};
    content::ContentInput in;
    in.Representations.push_back(content::RepresentationInput{"text/plain", static_cast<int64_t>(kText.size()), &text});
    in.Representations.push_back(content::RepresentationInput{"text/html", static_cast<int64_t>(kHtml.size()), &html});
    auto h = slot_->content_store()->ImportContent(Bg(), in);
    EXPECT_TRUE(h) << h.error().Text();
    // ASSERT macros cannot be used in a function that returns a value, so a failed import gives an
    // empty handle and the caller checks its lease id.
    return h ? *h : content::ContentHandle{};
  }

  static constexpr std::string_view kText = "the minutes of the meeting";
  static constexpr std::string_view kHtml = "<p>the minutes</p>";
  TestDir dir_;
  runtime::FakeClock clock_;
  RealContentSlot* slot_ = nullptr;
  // Declared last and so destroyed first, while the clock and the data directory it was given
  // still exist.
  std::unique_ptr<Engine> e_;
};

TEST_F(ContentLeasesTest, RetainReadAndReleaseReachTheContentStore) {
  const content::ContentHandle imported = Import();
  ASSERT_FALSE(imported.LeaseID.empty());

  // Retaining takes the content id, whereas reading and releasing take the lease id that comes
  // back.
  auto h = e_->RetainContent(Bg(), imported.Content.ID);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->content.id, imported.Content.ID);
  EXPECT_NE(h->lease_id, imported.LeaseID);
  ASSERT_EQ(h->content.parts.size(), 2u);
  EXPECT_EQ(h->content.parts[0].mime, "text/plain");
  EXPECT_EQ(h->content.parts[1].size, static_cast<int64_t>(kHtml.size()));
  EXPECT_EQ(slot_->content_store()->LeaseCount(), 2u);

  // Parts by position, in the descriptor's order.
  for (const auto& [index, want] : {std::pair<size_t, std::string_view>{0, kText}, {1, kHtml}}) {
    auto r = e_->ReadContent(Bg(), h->lease_id, index);
    ASSERT_TRUE(r) << index << ": " << r.error().Text();
    auto got = ReadAll(**r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want) << index;
  }
  // Two parts sit at positions 0 and 1, so 2 is the first position past the end.
  auto past = e_->ReadContent(Bg(), h->lease_id, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code(), kNotFound) << past.error().Text();

  // The content outlives the import's lease while the engine's lease holds it.
  ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), imported.LeaseID));
  EXPECT_EQ(slot_->content_store()->ContentCount(), 1u);

  // A reader keeps the content after its lease goes; releasing twice is no error.
  auto open = e_->ReadContent(Bg(), h->lease_id, 0);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_TRUE(e_->ReleaseContent(Bg(), h->lease_id));
  EXPECT_EQ(slot_->content_store()->LeaseCount(), 0u);
  EXPECT_TRUE(e_->ReleaseContent(Bg(), h->lease_id));
  EXPECT_EQ(slot_->content_store()->ContentCount(), 1u);
  // Both leases are gone before the first byte is read, so the whole text comes through the
  // reader's own hold on the object.
  auto rest = ReadAll(**open);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, kText);
  // Destroys the reader inside the result, not the result itself; the count must fall to zero at
  // once.
  open->reset();
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u) << "the last reader let go";

  // A released lease reads as expired, released content as gone.
  auto stale = e_->ReadContent(Bg(), h->lease_id, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), kResourceExpired) << stale.error().Text();
  auto gone = e_->RetainContent(Bg(), imported.Content.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kResourceExpired) << gone.error().Text();
}

TEST_F(ContentLeasesTest, UnknownIdsAreRefusedAsTheStoreWordsThem) {
  // The engine's own instance id in front makes this a well-formed id that was never issued: not
  // found, where an id from another instance counts as expired.
  const std::string mine = e_->instance_id() + "-0123456789abcdef";
  const std::string other = "another-instance-0123";
  // Drops the handle and keeps the status, so that the three calls fit one table.
  auto retain = [&](const std::string& id) -> Status {
    auto h = e_->RetainContent(Bg(), id);
    return h ? Ok() : Fail(h.error());
  };
  auto read = [&](const std::string& id) -> Status {
    auto r = e_->ReadContent(Bg(), id, 0);
    return r ? Ok() : Fail(r.error());
  };
  auto release = [&](const std::string& id) { return e_->ReleaseContent(Bg(), id); };
  struct Case {
    const char* what;
    Status got;
    std::string_view code;
  };
  // All seven calls run while the table is built, before the first check. Nothing was imported, so
  // their order does not matter.
  const Case cases[] = {
      {"retain: empty id", retain(""), kNotFound},
      {"retain: unknown id of this engine", retain(mine), kNotFound},
      {"retain: id of another instance", retain(other), kResourceExpired},
      {"read: unknown lease of this engine", read(mine), kNotFound},
      {"read: lease of another instance", read(other), kResourceExpired},
      {"release: unknown lease of this engine", release(mine), kNotFound},
      {"release: lease of another instance", release(other), kResourceExpired},
  };
  for (const auto& c : cases) {
    // Must stop on an unexpected success, since there would be no error to read a code from.
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().code(), c.code) << c.what << ": " << c.got.error().Text();
  }
}

}  // namespace
}  // namespace kivo::engine::components
