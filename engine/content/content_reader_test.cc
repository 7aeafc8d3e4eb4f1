/*
 * Drives a ContentStore through its read side and checks what callers see: bytes, error texts,
 * reference counts and directories on disk. Most cases build an Imported, whose constructor
 * imports four small parts under one lease, then open readers on that lease and release or abort
 * things in different orders. The usual closing check is ContentCount() at 0 once the last lease
 * and reader are gone, which fails if a path forgets to give back its reference. The two threaded
 * cases apply the same balance check after joining their workers.
 */
#include "engine/content/content_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/content/content_testutil_test.h"
#include "internal/fsutil/atomic_file.h"

#include <atomic>
#include <thread>

namespace kivo::engine::content {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string ReadAll(wire::Reader& r) {
  std::string out;
  // Smaller than the payloads read here (10 or 11 bytes), so a part cannot arrive in one call and
  // the reader must keep its position between reads.
  uint8_t buf[7];
  for (;;) {
    auto n = r.Read(buf);
    // End of stream arrives as an error, so this is the only way out of the loop. Another error
    // fails the test but still returns the bytes gathered so far.
    if (!n) {
      EXPECT_TRUE(n.error().Is(wire::kEOF)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Text in memory, a copied file, a lent file and a classic TIFF original.
struct Imported {
  Fixture f;
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>("/home/u/lent.txt", "lent bytes");
  ContentHandle h;
  Imported() {
    wire::MemoryReader text("hello text");
    wire::MemoryReader file("copied file");
    // The length is passed explicitly because the bytes contain NULs; built from the bare literal,
    // the string would stop after three characters.
    std::string tiff("II*\0\x08\0\0\0\0\0", 10);
    wire::MemoryReader tr(tiff);
    ContentInput in;
    // Part ids follow this order, representations before files: p1 is the text, p2 the TIFF, p3
    // the copied file, p4 the lent one. The stream readers are locals that die with this
    // constructor, so the import must have taken their bytes by the time it returns; only `src`
    // stays shared.
    in.Representations = {{"text/plain", 10, &text}, {"image/tiff", 10, &tr}};
    in.Files = {FileInput{"c.txt", "", 11, &file, nullptr}, FileInput{"lent.txt", "", 10, nullptr, src}};
    auto r = f.store->ImportContent(f.ctx, in);
    EXPECT_TRUE(r) << CodeMsg(r);
    // On a failed import `h` keeps empty ids. ASSERT macros cannot be used in a constructor, so
    // the later calls in the test fail instead.
    if (r) h = *r;
  }
  // Expects an inbox entry to exist, since at(0) throws on an empty list; tests therefore save the
  // path before releasing or dropping the content.
  std::string ContentDir() const { return f.dir / ("inbox/" + f.InboxEntries().at(0)); }
};

TEST(ContentRead, EveryKindOfPartReadsBack) {
  Imported m;
  for (auto [part, want] : std::vector<std::pair<std::string, std::string>>{
           {"p1", "hello text"}, {"p2", std::string("II*\0\x08\0\0\0\0\0", 10)}, {"p3", "copied file"},
           {"p4", "lent bytes"}}) {
    SCOPED_TRACE(part);
    auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, part);
    ASSERT_TRUE(r) << CodeMsg(r);
    EXPECT_EQ(ReadAll(**r), want);
    EXPECT_TRUE((*r)->Close());
  }
}

TEST(ContentRead, ReaderKeepsContentAliveAfterItsLeaseGoes) {
  Imported m;
  auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p3");
  ASSERT_TRUE(r);
  // A second lease makes three references: first lease, reader, second lease. The two releases
  // below leave one, the reader's, and its Close brings the count to zero.
  auto lease2 = m.f.store->RetainContent(m.f.ctx, m.h.Content.ID);
  ASSERT_TRUE(lease2);
  const std::string dir = m.ContentDir();
  ASSERT_TRUE(m.f.store->ReleaseContent(m.f.ctx, m.h.LeaseID));
  ASSERT_TRUE(m.f.store->ReleaseContent(m.f.ctx, lease2->LeaseID));
  EXPECT_TRUE(fs::exists(dir)) << "an open reader keeps the directory";
  EXPECT_EQ(m.f.store->ContentCount(), 1u);
  EXPECT_EQ(ReadAll(**r), "copied file");
  ASSERT_TRUE((*r)->Close());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(m.f.store->ContentCount(), 0u);
  EXPECT_EQ(m.f.budget.used(), 0);

  // A second close changes nothing; a read after close is the closed-pipe error.
  EXPECT_TRUE((*r)->Close());
  uint8_t b[1];
  auto n = (*r)->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kClosedPipe));
}

TEST(ContentRead, LentFileChangesAreCaughtOnEveryOpen) {
  Imported m;
  // Same size, new version.
  m.src->version = "v2";
  EXPECT_EQ(CodeMsg(m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p4")),
            "source_changed: the file changed after it was added");
  EXPECT_EQ(CodeMsg(m.f.store->FileReference(m.f.ctx, m.h.LeaseID, "p4")),
            "source_changed: the file changed after it was added");
  // Same version, one byte more or less.
  m.src->version = "v1";
  // The import recorded 10 bytes; these are 11 and 9, so a change of size must be noticed even
  // though the version matches again.
  for (std::string data : {"lent bytes!", "lent byte"}) {
    m.src->data = data;
    EXPECT_EQ(CodeMsg(m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p4")),
              "source_changed: the file changed after it was added");
  }
  // Size and version are put back first, so the open error is the only thing left that can cause
  // the failure.
  m.src->data = "lent bytes";
  m.src->open_error = fsutil::ErrnoError("open", ENOENT);
  EXPECT_EQ(CodeMsg(m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p4")), "source_changed: the file is gone");
  m.src->open_error.reset();
  auto ref = m.f.store->FileReference(m.f.ctx, m.h.LeaseID, "p4");
  ASSERT_TRUE(ref) << CodeMsg(ref);
  EXPECT_EQ(*ref, "/home/u/lent.txt");
  // Failed opens and FileReference give back their short holds.
  ASSERT_TRUE(m.f.store->ReleaseContent(m.f.ctx, m.h.LeaseID));
  // A single hold not given back by one of the failed calls above would leave the count above zero
  // and the object still listed.
  EXPECT_EQ(m.f.store->ContentCount(), 0u);
}

TEST(ContentRead, StoredFileDeletedBehindTheEngine) {
  Imported m;
  fs::remove(m.ContentDir() + "/f0/c.txt");
  EXPECT_EQ(CodeMsg(m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p3")), "resource_expired: the stored file is gone");
  // A link put in its place is not followed.
  fsutil::testing::WriteFile(m.f.dir / "secret", "secret");
  fs::create_symlink(m.f.dir / "secret", m.ContentDir() + "/f0/c.txt");
  EXPECT_EQ(CodeMsg(m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p3")), "resource_expired: the stored file is gone");
}

TEST(ContentRead, RandomAccessWhereThePartOffersIt) {
  Imported m;
  for (auto [part, want] : std::vector<std::pair<std::string, std::string>>{{"p1", "text"}, {"p3", "file"}}) {
    auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, part);
    ASSERT_TRUE(r);
    uint8_t b[4];
    // "text" starts at offset 6 of "hello text" and "file" at offset 7 of "copied file", so both
    // four-byte reads end exactly at the end of the part.
    auto n = (*r)->ReadAt(b, part == "p1" ? 6 : 7);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), want);
  }
  auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p4");
  ASSERT_TRUE(r);
  uint8_t b[4];
  auto n = (*r)->ReadAt(b, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code() + ": " + n.error().message(),
            "unsupported: content reader does not support random access");
}

TEST(ContentRead, LocalPathOnlyForEngineStoredFiles) {
  Imported m;
  auto p = m.f.store->LocalFilePath(m.f.ctx, m.h.LeaseID, "p3");
  ASSERT_TRUE(p);
  EXPECT_EQ(fsutil::testing::ReadFile(*p), "copied file");
  for (const char* part : {"p1", "p2", "p4"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(CodeMsg(m.f.store->LocalFilePath(m.f.ctx, m.h.LeaseID, part)),
              "unsupported: this file is managed by the host; use FileReference");
  }
  for (const char* part : {"p1", "p3"})
    EXPECT_EQ(CodeMsg(m.f.store->FileReference(m.f.ctx, m.h.LeaseID, part)),
              "unsupported: this file has no host reference");
}

TEST(ContentRead, EngineCloseAbortsOpenReadersAndRemovesDirectories) {
  Imported m;
  auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p1");
  ASSERT_TRUE(r);
  const std::string dir = m.ContentDir();
  // Dropping removes directories and aborts readers but leaves the lease and the reader's
  // reference in place, which is why Close must still work below.
  m.f.store->DropContent();
  EXPECT_FALSE(fs::exists(dir));
  uint8_t b[1];
  auto n = (*r)->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(ErrClosed()));
  EXPECT_TRUE((*r)->Close());
  // The abort outranks the close: after both, the read still reports the engine's closing and not
  // kClosedPipe.
  auto n2 = (*r)->Read(b);
  ASSERT_FALSE(n2);
  EXPECT_TRUE(n2.error().SameAs(ErrClosed())) << "an aborted reader stays dead";
}

// Engine close while readers come and go on other tasks: every reader the
// close sees is still alive when it is aborted.
TEST(ContentRead, EngineCloseRacesWithReadersClosing) {
  Imported m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      while (!stop.load()) {
        auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, "p1");
        // A refused open is tolerated here, because the test is about lifetimes and the final
        // count, not about which opens win the race.
        if (!r) continue;
        uint8_t b[3];
        (void)(*r)->Read(b);
      }  // destroyed: closes
    });
  for (int k = 0; k < 200; ++k) m.f.store->DropContent();
  stop = true;
  for (auto& t : ts) t.join();
  // The lease outlives the repeated drops, and after the joins no reader is left, so this release
  // must take the last reference.
  ASSERT_TRUE(m.f.store->ReleaseContent(m.f.ctx, m.h.LeaseID));
  EXPECT_EQ(m.f.store->ContentCount(), 0u);
}

TEST(ContentRead, ReadersFromManyThreadsBalanceTheirReferences) {
  Imported m;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        // Odd rounds read the in-memory text and even rounds the stored file, so 8 threads times
        // 50 rounds give 200 readers of each kind.
        auto r = m.f.store->ReadContent(m.f.ctx, m.h.LeaseID, k % 2 ? "p1" : "p3");
        // Inside a thread's lambda a failed ASSERT ends only that thread's work; the others run on
        // and the joins still complete.
        ASSERT_TRUE(r);
        EXPECT_FALSE(ReadAll(**r).empty());
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(m.f.store->ReleaseContent(m.f.ctx, m.h.LeaseID));
  EXPECT_EQ(m.f.store->ContentCount(), 0u);
  EXPECT_TRUE(m.f.InboxEntries().empty());
}

}  // namespace
}  // namespace kivo::engine::content
