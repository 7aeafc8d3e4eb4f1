#include "engine/content/content_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "engine/content/content_reader.h"
#include "engine/content/content_testutil_test.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::engine::content {
namespace {

using namespace testing;
namespace fs = std::filesystem;

RepresentationInput Rep(std::string mime, wire::Reader& r, int64_t size) { return {std::move(mime), size, &r}; }

TEST(ContentImport, BuildsDescriptorsLeaseAndInboxLayout) {
  Fixture f;
  wire::MemoryReader text("héllo");
  std::string png = PngHeader();
  wire::MemoryReader pr(png);
  wire::MemoryReader file("file bytes");
  auto src = std::make_shared<FakeSource>("/home/u/a.txt", "lent");
  ContentInput in;
  in.SourceApplication = sourceapp::Application{"linux", "org.example.App", "App", "foreground", {}};
  in.ObservationKey = "copy-1";
  in.Representations = {Rep(" Text/Plain", text, 6), Rep("image/png", pr, static_cast<int64_t>(png.size()))};
  in.Files = {FileInput{"../../etc/report.TXT", "Text/CSV ", 10, &file, nullptr},
              FileInput{"a.txt", "", 4, nullptr, src}};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h) << CodeMsg(h);
  EXPECT_EQ(h->Content.ID.size(), 33u);
  EXPECT_TRUE(h->Content.ID.starts_with(std::string(kInstance) + "-"));
  EXPECT_TRUE(h->LeaseID.starts_with(std::string(kInstance) + "-"));
  EXPECT_NE(h->LeaseID, h->Content.ID);
  ASSERT_EQ(h->Content.Parts.size(), 4u);
  EXPECT_EQ(h->Content.Parts[0], (PartDescriptor{"p1", "representation", "text/plain", "", 6, false}));
  EXPECT_EQ(h->Content.Parts[1].MIME, "image/png");
  // A name from outside keeps only its last element.
  EXPECT_EQ(h->Content.Parts[2], (PartDescriptor{"p3", "file", "text/csv", "report.TXT", 10, false}));
  EXPECT_EQ(h->Content.Parts[3], (PartDescriptor{"p4", "file", "application/octet-stream", "a.txt", 4, true}));
  EXPECT_EQ(h->Content.TotalSize, 6 + static_cast<int64_t>(png.size()) + 10 + 4);
  ASSERT_TRUE(h->Content.SourceApplication);
  EXPECT_EQ(h->Content.SourceApplication->identifier, "org.example.App");

  // Owned: the copied bytes plus the encoded source application; the lent
  // file costs nothing.
  const int64_t app = static_cast<int64_t>(sourceapp::Encode(in.SourceApplication).size());
  EXPECT_EQ(f.store->Stored(), 6 + static_cast<int64_t>(png.size()) + 10 + app);
  EXPECT_EQ(f.budget.used(), f.store->Stored());

  auto entries = f.InboxEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("kivo-content-"));
  EXPECT_EQ(entries[0].size(), 13u + 16u);
  const std::string cdir = f.dir / ("inbox/" + entries[0]);
  EXPECT_EQ(fsutil::testing::ModeOf(cdir), 0700u);
  EXPECT_EQ(fsutil::testing::ModeOf(cdir + "/f0"), 0700u);
  EXPECT_EQ(fsutil::testing::ModeOf(cdir + "/f0/report.TXT"), 0600u);
  EXPECT_EQ(fsutil::testing::ReadFile(cdir + "/f0/report.TXT"), "file bytes");

  auto j = ToJson(*h);
  EXPECT_EQ(j["content"]["parts"][0].dump(), R"({"id":"p1","kind":"representation","mime":"text/plain","size":6})");
  EXPECT_EQ(j["content"]["parts"][3]["referenced"], true);
  EXPECT_EQ(j["lease_id"], h->LeaseID);

  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
  EXPECT_TRUE(f.InboxEntries().empty());
  EXPECT_EQ(f.store->Stored(), 0);
  EXPECT_EQ(f.budget.used(), 0);
  EXPECT_EQ(f.store->ContentCount(), 0u);
}

struct Refusal {
  const char* name;
  std::function<void(ContentInput&, std::vector<std::unique_ptr<wire::Reader>>&)> build;
  const char* want;
};

TEST(ContentImport, RefusesBadInputBeforeStoringAnything) {
  auto reader = [](std::vector<std::unique_ptr<wire::Reader>>& keep, int64_t n) {
    keep.push_back(std::make_unique<PatternReader>(n));
    return keep.back().get();
  };
  const int64_t MiB = 1 << 20;
  std::vector<Refusal> cases = {
      {"empty", [](auto&, auto&) {}, "invalid_argument: the content is empty"},
      {"bad app",
       [&](auto& in, auto& k) {
         in.SourceApplication = sourceapp::Application{"plan9", "x", "", "foreground", {}};
         in.Representations.push_back({"text/plain", 1, reader(k, 1)});
       },
       "invalid_argument: invalid source application metadata"},
      {"format twice after trimming and case",
       [&](auto& in, auto& k) {
         in.Representations.push_back({"Text/Plain ", 1, reader(k, 1)});
         in.Representations.push_back({"text/plain", 1, reader(k, 1)});
       },
       "invalid_argument: a format appears twice"},
      {"unsupported", [&](auto& in, auto& k) { in.Representations.push_back({"text/rtf", 1, reader(k, 1)}); },
       "unsupported: unsupported format"},
      {"zero-byte representation",
       [&](auto& in, auto& k) { in.Representations.push_back({"text/plain", 0, reader(k, 0)}); },
       "invalid_argument: a representation is empty"},
      {"representation without reader", [&](auto& in, auto&) { in.Representations.push_back({"text/plain", 3, nullptr}); },
       "invalid_argument: a representation is empty"},
      {"64 MiB + 1 text",
       [&](auto& in, auto& k) { in.Representations.push_back({"text/plain", 64 * MiB + 1, reader(k, 1)}); },
       "limit_exceeded: a representation is over the size limit"},
      {"64 MiB + 1 png",
       [&](auto& in, auto& k) { in.Representations.push_back({"image/png", 64 * MiB + 1, reader(k, 1)}); },
       "limit_exceeded: a representation is over the size limit"},
      {"128 MiB + 1 jpeg",
       [&](auto& in, auto& k) { in.Representations.push_back({"image/jpeg", 128 * MiB + 1, reader(k, 1)}); },
       "limit_exceeded: a representation is over the size limit"},
      {"name of 256 bytes",
       [&](auto& in, auto& k) { in.Files.push_back({std::string(256, 'a'), "", 1, reader(k, 1), nullptr}); },
       "invalid_argument: a file needs a name of at most 255 bytes"},
      {"blank name", [&](auto& in, auto& k) { in.Files.push_back({"   ", "", 1, reader(k, 1), nullptr}); },
       "invalid_argument: a file needs a name of at most 255 bytes"},
      {"reader and source",
       [&](auto& in, auto& k) {
         in.Files.push_back({"a", "", 1, reader(k, 1), std::make_shared<FakeSource>("/a", "x")});
       },
       "invalid_argument: give a file either a Reader or a Source"},
      {"neither reader nor source", [&](auto& in, auto&) { in.Files.push_back({"a", "", 1, nullptr, nullptr}); },
       "invalid_argument: give a file either a Reader or a Source"},
      {"negative size", [&](auto& in, auto& k) { in.Files.push_back({"a", "", -1, reader(k, 1), nullptr}); },
       "invalid_argument: negative file size"},
      {"reader file over 4 GiB",
       [&](auto& in, auto& k) { in.Files.push_back({"a", "", (int64_t{4} << 30) + 1, reader(k, 1), nullptr}); },
       "limit_exceeded: a file is over the size limit"},
      {"declared sizes overflow",
       [&](auto& in, auto&) {
         in.Files.push_back({"a", "", INT64_MAX, nullptr, std::make_shared<FakeSource>("/a", "x")});
         in.Files.push_back({"b", "", 1, nullptr, std::make_shared<FakeSource>("/b", "x")});
       },
       "limit_exceeded: the content is over the size limit"},
      {"copied bytes over 4 GiB in all",
       [&](auto& in, auto& k) {
         in.Files.push_back({"a", "", int64_t{4} << 30, reader(k, 1), nullptr});
         in.Files.push_back({"b", "", 1, reader(k, 1), nullptr});
       },
       "limit_exceeded: the content is over the size limit"},
      {"over max_total_bytes",
       [&](auto& in, auto& k) { in.Representations.push_back({"text/plain", 1001, reader(k, 1001)}); },
       "limit_exceeded: the content is over the size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.max_total = 1000;
    ContentInput in;
    std::vector<std::unique_ptr<wire::Reader>> keep;
    c.build(in, keep);
    auto h = f.store->ImportContent(f.ctx, in);
    EXPECT_EQ(CodeMsg(h), c.want);
    EXPECT_EQ(f.budget.used(), 0);
    EXPECT_TRUE(f.InboxEntries().empty());
  }
}

TEST(ContentImport, ContentChecksOfHeldRepresentations) {
  Fixture f;
  std::string bad_png = PngHeader();
  bad_png[20] ^= 1;  // breaks the header's CRC
  wire::MemoryReader r1(bad_png);
  ContentInput in;
  in.Representations = {Rep("image/png", r1, static_cast<int64_t>(bad_png.size()))};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "invalid_argument: the image is not a valid PNG");
  std::string bad_utf8 = "ok\xff";
  wire::MemoryReader r2(bad_utf8);
  in.Representations = {Rep("text/html", r2, 3)};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "invalid_argument: text is not valid UTF-8");
  EXPECT_EQ(f.budget.used(), 0);
}

// Bytes their owner gave up are kept in that very buffer, not read into a
// copy (the content is then the buffer's only other owner, and lets go of
// it with its last lease); a buffer that is not the declared size is not
// taken, and a kept buffer meets the same checks as read bytes.
TEST(ContentImport, AGivenUpBufferIsKeptUncopied) {
  struct Case {
    const char* name;
    const char* mime;
    std::string held;
    int64_t size;
    bool kept;
    const char* want;  // the import's error, or empty
  } cases[] = {
      {"kept", "text/plain", std::string(1 << 20, 'x'), 1 << 20, true, ""},
      {"other size", "text/plain", "abc", 4, false, ""},
      {"not UTF-8", "text/html", "ok\xff", 3, false, "invalid_argument: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto held = std::make_shared<const std::string>(c.held);
    const std::string read = c.held.size() == static_cast<size_t>(c.size) ? c.held : std::string(4, 'y');
    wire::MemoryReader r(read);
    ContentInput in;
    in.Representations = {Rep(c.mime, r, c.size)};
    in.Representations[0].Held = held;
    auto h = f.store->ImportContent(f.ctx, in);
    in.Representations[0].Held.reset();
    if (*c.want != 0) {
      EXPECT_EQ(CodeMsg(h), c.want);
      EXPECT_EQ(held.use_count(), 1);
      continue;
    }
    ASSERT_TRUE(h) << CodeMsg(h);
    EXPECT_EQ(held.use_count(), c.kept ? 2 : 1);
    EXPECT_EQ(f.store->Stored(), c.size);
    ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
    EXPECT_EQ(held.use_count(), 1);
  }
}

// An unnamed file holding `bytes`, as a submission decodes a large part:
// made without a name, or (`linkable` false) named and removed at once,
// which no link can bring back.
std::shared_ptr<const fsutil::UniqueFd> UnnamedFileOf(const std::string& dir, const std::string& bytes,
                                                      bool linkable) {
  int raw = -1;
  if (linkable) {
    raw = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } else {
    std::string path = dir + "/removed-XXXXXX";
    raw = ::mkostemp(path.data(), O_CLOEXEC);
    ::unlink(path.c_str());
  }
  auto fd = std::make_shared<fsutil::UniqueFd>(raw);
  EXPECT_GE(fd->get(), 0);
  EXPECT_EQ(::write(fd->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// A text whose bytes sit in a file its submitter gave up becomes a file of
// the content's own directory (its UTF-8 checked a buffer at a time, so a
// character across two buffers counts whole), never bytes in memory; it
// reads back byte for byte and goes with the content. A text that is no
// UTF-8, or whose file is not its declared size, leaves nothing; any
// other format is read from its reader as before.
TEST(ContentImport, ATextInAGivenUpFileBecomesTheContentsOwnFile) {
  constexpr size_t kBuffer = 256 << 10;  // the check's buffer
  // "€" (three bytes) across the first buffer's edge, "😀" (four) across
  // the second's.
  std::string text(kBuffer - 1, 'a');
  text += "\xe2\x82\xac";
  text.resize(2 * kBuffer - 2, 'b');
  text += "\xf0\x9f\x98\x80";
  text.resize(3 * kBuffer + 17, 'c');
  std::string cut = text;
  cut[kBuffer] = 'x';  // a lead byte whose character is cut off at the edge
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    int64_t size;
    const char* want;  // the import's error, or empty
    bool linkable = true;
  } cases[] = {
      {"text", "text/plain", text, static_cast<int64_t>(text.size()), ""},
      {"html", "text/html", text, static_cast<int64_t>(text.size()), ""},
      {"a file no link brings back is copied", "text/plain", text, static_cast<int64_t>(text.size()), "", false},
      {"not UTF-8 across an edge", "text/plain", cut, static_cast<int64_t>(cut.size()),
       "invalid_argument: text is not valid UTF-8"},
      {"not UTF-8 at the end", "text/plain", text + "\xe2\x82", static_cast<int64_t>(text.size() + 2),
       "invalid_argument: text is not valid UTF-8"},
      {"one byte short", "text/plain", text, static_cast<int64_t>(text.size() + 1),
       "invalid_argument: a representation's size differs from its bytes"},
      {"png from its reader", "image/png", PngHeader(), static_cast<int64_t>(PngHeader().size()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.dir / "staging");
    auto file = UnnamedFileOf(f.dir / "staging", c.bytes, c.linkable);
    ::lseek(file->get(), 0, SEEK_SET);
    wire::FdReader r(file->get());
    ContentInput in;
    in.Representations = {Rep(c.mime, r, c.size)};
    in.Representations[0].File = file;
    in.Representations[0].SHA256 = std::string(64, 'a');
    auto h = f.store->ImportContent(f.ctx, in);
    if (*c.want != 0) {
      EXPECT_EQ(CodeMsg(h), c.want);
      EXPECT_TRUE(f.InboxEntries().empty());
      EXPECT_EQ(f.budget.used(), 0);
      continue;
    }
    ASSERT_TRUE(h) << CodeMsg(h);
    auto obj = f.store->FindLease(h->LeaseID, false);
    ASSERT_TRUE(obj);
    const PartRec& part = obj->parts.at(0);
    const bool text_part = std::string_view(c.mime).starts_with("text/");
    EXPECT_EQ(part.data == nullptr, text_part);
    if (text_part) {
      EXPECT_EQ(part.path, obj->dir + "/p1");
      EXPECT_EQ(part.sha256, std::string(64, 'a'));
      struct stat st {};
      ASSERT_EQ(::stat(part.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    auto rd = f.store->ReadContent(f.ctx, h->LeaseID, "p1");
    ASSERT_TRUE(rd) << CodeMsg(rd);
    std::string got(c.bytes.size(), '\0');
    EXPECT_TRUE(wire::ReadFull(**rd, {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
    EXPECT_TRUE(got == c.bytes);
    EXPECT_TRUE(ExpectEOF(f.ctx, **rd));
    ASSERT_TRUE((*rd)->Close());
    obj.reset();
    ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
    EXPECT_TRUE(f.InboxEntries().empty()) << "the text goes with its content";
    EXPECT_EQ(f.budget.used(), 0);
  }
}

TEST(ContentImport, ExactlyTheMaximumRepresentationIsAccepted) {
  Fixture f;
  PatternReader r(kMaxRepresentationBytes);
  ContentInput in;
  in.Representations = {Rep("text/plain", r, kMaxRepresentationBytes)};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h) << CodeMsg(h);
  EXPECT_EQ(f.store->Stored(), kMaxRepresentationBytes);
}

// A reader that is one byte long or short, for held parts and copied files:
// the import fails and leaves nothing behind.
TEST(ContentImport, ReaderOneByteLongOrShortLeavesNothing) {
  struct Case {
    const char* name;
    bool as_file;
    int64_t actual;
    const char* want;
  } cases[] = {
      {"text long", false, 11, "invalid_argument: the input is longer than its declared size"},
      {"text short", false, 9, "invalid_argument: the input is shorter than its declared size"},
      {"file long", true, 11, "invalid_argument: the input is longer than its declared size"},
      {"file short", true, 9, "invalid_argument: the input is shorter than its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    wire::MemoryReader ok("fine");
    PatternReader r(c.actual);
    ContentInput in;
    in.Representations = {Rep("text/html", ok, 4)};
    if (c.as_file) {
      in.Files = {FileInput{"a.bin", "", 10, &r, nullptr}};
    } else {
      in.Representations.push_back(Rep("text/plain", r, 10));
    }
    EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), c.want);
    EXPECT_EQ(f.store->Stored(), 0);
    EXPECT_EQ(f.budget.used(), 0);
    EXPECT_TRUE(f.InboxEntries().empty());
    EXPECT_EQ(f.store->ContentCount(), 0u);
  }
}

// Yields nothing and never ends.
class SilentReader final : public wire::Reader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return 0; }
};

TEST(ContentImport, StreamThatNeverEndsAndCancelledContext) {
  Fixture f;
  {
    // Declared size 0 copies nothing and then waits for the end.
    SilentReader r;
    ContentInput in;
    in.Files = {FileInput{"a", "", 0, &r, nullptr}};
    EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "invalid_argument: the input does not end");
  }
  {
    auto [ctx, cancel] = runtime::Context::WithCancel(f.ctx);
    cancel();
    PatternReader r(5);
    ContentInput in;
    in.Representations = {Rep("text/plain", r, 5)};
    EXPECT_EQ(CodeMsg(f.store->ImportContent(ctx, in)), "cancelled: the operation was cancelled");
  }
  EXPECT_EQ(f.budget.used(), 0);
  EXPECT_TRUE(f.InboxEntries().empty());
}

TEST(ContentImport, ReservesWithoutEvictingAndRefusesWhenShort) {
  Fixture f(/*limit=*/100);
  PatternReader r(101);
  ContentInput in;
  in.Representations = {Rep("text/plain", r, 101)};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_FALSE(h);
  EXPECT_EQ(CodeMsg(h), "resource_exhausted: not enough storage for this content");
  EXPECT_TRUE(h.error().retryable());
  EXPECT_EQ(f.budget.refused(), 1);
  EXPECT_EQ(f.budget.used(), 0);

  PatternReader r2(100);
  in.Representations = {Rep("text/plain", r2, 100)};
  ASSERT_TRUE(f.store->ImportContent(f.ctx, in));
  EXPECT_EQ(f.budget.used(), 100);
}

// Text made inside the engine goes through the same checks and budget as
// any import.
TEST(ContentImport, ImportTextIsOnePlainTextRepresentationUnderTheSameChecks) {
  struct Case {
    const char* name;
    std::string text;
    int64_t limit;
    const char* want;  // empty: imported
  } cases[] = {
      {"utf-8 text", "grüße", 100, ""},
      {"empty text", "", 100, "invalid_argument: a representation is empty"},
      {"exactly the budget", std::string(100, 't'), 100, ""},
      {"one byte over the budget", std::string(101, 't'), 100,
       "resource_exhausted: not enough storage for this content"},
      {"invalid utf-8", "ok\xff", 100, "invalid_argument: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limit);
    auto h = f.store->ImportText(f.ctx, c.text);
    if (*c.want != '\0') {
      EXPECT_EQ(CodeMsg(h), c.want);
      EXPECT_EQ(f.budget.used(), 0);
      EXPECT_EQ(f.store->ContentCount(), 0u);
      continue;
    }
    ASSERT_TRUE(h) << CodeMsg(h);
    const auto size = static_cast<int64_t>(c.text.size());
    ASSERT_EQ(h->Content.Parts.size(), 1u);
    EXPECT_EQ(h->Content.Parts[0], (PartDescriptor{"p1", "representation", "text/plain", "", size, false}));
    EXPECT_EQ(f.budget.used(), size);
    auto r = f.store->ReadContent(f.ctx, h->LeaseID, "p1");
    ASSERT_TRUE(r) << CodeMsg(r);
    std::string got(c.text.size(), '\0');
    EXPECT_TRUE(wire::ReadFull(**r, {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
    EXPECT_EQ(got, c.text);
    EXPECT_TRUE(ExpectEOF(f.ctx, **r));
    ASSERT_TRUE((*r)->Close());
    ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
    EXPECT_EQ(f.budget.used(), 0);
  }
}

TEST(ContentImport, PartLimitAndItsExceptionForPersistentSources) {
  Fixture f;
  auto make = [](size_t n) {
    ContentInput in;
    for (size_t i = 0; i < n; ++i)
      in.Files.push_back(
          {fmt::format("f{}", i), "", 1, nullptr, std::make_shared<FakeSource>(fmt::format("/s/{}", i), "x")});
    return in;
  };
  auto in = make(4097);
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h) << CodeMsg(h);
  EXPECT_EQ(h->Content.Parts.size(), 4097u);
  EXPECT_EQ(h->Content.Parts.back().ID, "p4097");

  wire::MemoryReader r("x");
  auto with_rep = make(4096);
  with_rep.Representations = {Rep("text/plain", r, 1)};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, with_rep)), "limit_exceeded: too many parts");

  auto with_picture = make(4097);
  with_picture.FileImagePNG = PngHeader();
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, with_picture)), "limit_exceeded: too many parts");

  // 4096 parts that are not all persistent sources are still fine.
  auto exact = make(4095);
  PatternReader pr(1);
  exact.Files.push_back({"copied", "", 1, &pr, nullptr});
  EXPECT_TRUE(f.store->ImportContent(f.ctx, exact));
}

TEST(ContentImport, FilePictureKeptOnlyWhenItFitsAndIsSound) {
  const std::string png = PngHeader();
  struct Case {
    const char* name;
    int files;
    bool dir_ref;
    bool broken;
    int64_t limit;
    bool want_kept;
  } cases[] = {
      {"kept", 1, false, false, 1 << 20, true},
      {"two files", 2, false, false, 1 << 20, false},
      {"directory reference", 1, true, false, 1 << 20, false},
      {"broken header", 1, false, true, 1 << 20, false},
      {"beyond the free budget", 1, false, false, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limit);
    ContentInput in;
    in.FileImagePNG = png;
    if (c.broken) in.FileImagePNG[1] = 'X';
    std::vector<std::unique_ptr<PatternReader>> keep;
    for (int i = 0; i < c.files; ++i) {
      if (c.dir_ref) {
        in.Files.push_back({"dir", "", 0, nullptr, std::make_shared<FakeDirSource>()});
      } else {
        keep.push_back(std::make_unique<PatternReader>(2));
        in.Files.push_back({fmt::format("f{}", i), "", 2, keep.back().get(), nullptr});
      }
    }
    auto h = f.store->ImportContent(f.ctx, in);
    ASSERT_TRUE(h) << CodeMsg(h);
    const int64_t copied = c.dir_ref ? 0 : 2 * c.files;
    const int64_t picture = c.want_kept ? static_cast<int64_t>(png.size()) : 0;
    EXPECT_EQ(f.store->Stored(), copied + picture);
    EXPECT_EQ(f.budget.used(), copied + picture);
    if (c.dir_ref) {
      EXPECT_EQ(h->Content.Parts[0].MIME, kDirectoryReferenceMIME);
    }
    ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
    EXPECT_EQ(f.budget.used(), 0);
  }
  // Not wanted now: dropped.
  Fixture f;
  f.wants_picture = false;
  PatternReader r(2);
  ContentInput in;
  in.FileImagePNG = png;
  in.Files = {FileInput{"a", "", 2, &r, nullptr}};
  ASSERT_TRUE(f.store->ImportContent(f.ctx, in));
  EXPECT_EQ(f.store->Stored(), 2);
}

TEST(ContentImport, LentFilesAreCheckedOnceAndPinCacheEntries) {
  Fixture f;
  auto grown = std::make_shared<FakeSource>("/home/u/grew", "12345");
  ContentInput in;
  in.Files = {FileInput{"grew", "", 4, nullptr, grown}};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "invalid_argument: a file's size differs from the declared size");

  auto gone = std::make_shared<FakeSource>("/home/u/gone", "x");
  gone->open_error = fsutil::ErrnoError("open", ENOENT);
  in.Files = {FileInput{"gone", "", 1, nullptr, gone}};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "source_changed: the file is gone");
  gone->open_error = fsutil::ErrnoError("open", EACCES);
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)),
            "source_changed: the file can no longer be opened (permission)");
  gone->open_error = fsutil::ErrnoError("open", EIO);
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "unavailable: cannot open the file");

  auto dir_ref = std::make_shared<FakeDirSource>();
  in.Files = {FileInput{"d", "", 3, nullptr, dir_ref}};
  EXPECT_EQ(CodeMsg(f.store->ImportContent(f.ctx, in)), "invalid_argument: directory reference size must be zero");

  // A lent file that is a cache entry is pinned while the object lives.
  FakePins pins;
  pins.paths["/cache/abc/x.txt"] = "abc";
  f.store->SetCache(&pins);
  auto cached = std::make_shared<FakeSource>("/cache/abc/x.txt", "xy");
  in.Files = {FileInput{"x.txt", "", 2, nullptr, cached}};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h) << CodeMsg(h);
  EXPECT_EQ(pins.held["abc"], 1);
  auto again = f.store->RetainContent(f.ctx, h->Content.ID);
  ASSERT_TRUE(again);
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
  EXPECT_EQ(pins.held["abc"], 1);
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, again->LeaseID));
  EXPECT_EQ(pins.held["abc"], 0);
  f.store->SetCache(nullptr);
}

// A file system that fails writes or creation on demand.
class FailingFs final : public CopyFs {
 public:
  Result<fsutil::UniqueFd> Create(const fsutil::ConfinedRoot& root, std::string_view rel) override {
    if (create_errno != 0) return Fail(fsutil::ErrnoError("create", create_errno));
    return CopyFs::Create(root, rel);
  }
  int Write(int fd, const uint8_t* d, size_t n) override {
    if (write_errno != 0) return write_errno;
    return CopyFs::Write(fd, d, n);
  }
  int create_errno = 0;
  int write_errno = 0;
};

TEST(ContentImport, DiskFailuresAreReportedAndUndone) {
  FailingFs ffs;
  Fixture f;
  f.fs = &ffs;
  f.Build();
  struct Case {
    int create, write;
    const char* want;
    bool retryable;
  } cases[] = {
      {0, ENOSPC, "resource_exhausted: the disk is full", true},
      {0, EIO, "unavailable: cannot store the file", false},
      {EACCES, 0, "unavailable: cannot store the file", false},
  };
  for (const auto& c : cases) {
    ffs.create_errno = c.create;
    ffs.write_errno = c.write;
    PatternReader r(3);
    ContentInput in;
    in.Files = {FileInput{"a", "", 3, &r, nullptr}};
    auto h = f.store->ImportContent(f.ctx, in);
    EXPECT_EQ(CodeMsg(h), c.want);
    if (!h) {
      EXPECT_EQ(h.error().retryable(), c.retryable);
    }
    EXPECT_TRUE(f.InboxEntries().empty());
    EXPECT_EQ(f.budget.used(), 0);
  }
}

TEST(ContentImport, DotDotNamesBecomeFile) {
  Fixture f;
  PatternReader r(1);
  ContentInput in;
  in.Files = {FileInput{"..", "", 1, &r, nullptr}};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h) << CodeMsg(h);
  EXPECT_EQ(h->Content.Parts[0].Name, "file");
  auto path = f.store->LocalFilePath(f.ctx, h->LeaseID, "p1");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with(f.dir / "inbox/kivo-content-"));
  EXPECT_TRUE(path->ends_with("/f0/file"));
}

TEST(ContentLeases, RetainReleaseAndTheirErrors) {
  Fixture f;
  wire::MemoryReader r("abc");
  ContentInput in;
  in.Representations = {Rep("text/plain", r, 3)};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h);
  auto h2 = f.store->RetainContent(f.ctx, h->Content.ID);
  ASSERT_TRUE(h2);
  EXPECT_NE(h2->LeaseID, h->LeaseID);
  EXPECT_EQ(h2->Content.Parts, h->Content.Parts);
  EXPECT_EQ(f.store->LeaseCount(), 2u);

  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID)) << "a second release succeeds";
  EXPECT_EQ(f.store->ContentCount(), 1u);
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h2->LeaseID));
  EXPECT_EQ(f.store->ContentCount(), 0u);

  const std::string mine = std::string(kInstance) + "-00000000000000aa";
  const std::string other = "fedcba9876543210-00000000000000aa";
  EXPECT_EQ(CodeMsg(f.store->RetainContent(f.ctx, h->Content.ID)),
            "resource_expired: the content is no longer available");
  EXPECT_EQ(CodeMsg(f.store->RetainContent(f.ctx, other)), "resource_expired: the content is no longer available");
  EXPECT_EQ(CodeMsg(f.store->RetainContent(f.ctx, mine)), "not_found: no such content");
  auto rel = [&](const std::string& id) {
    auto s = f.store->ReleaseContent(f.ctx, id);
    return s ? std::string("ok") : s.error().code() + ": " + s.error().message();
  };
  EXPECT_EQ(rel(other), "resource_expired: the lease belongs to an earlier instance");
  EXPECT_EQ(rel(mine), "not_found: no such lease");
  // Lookups: a released lease is no longer valid, an unknown one of this
  // instance is not found.
  EXPECT_EQ(CodeMsg(f.store->ReadContent(f.ctx, h->LeaseID, "p1")), "resource_expired: the lease is no longer valid");
  EXPECT_EQ(CodeMsg(f.store->ReadContent(f.ctx, other, "p1")), "resource_expired: the lease is no longer valid");
  EXPECT_EQ(CodeMsg(f.store->ReadContent(f.ctx, mine, "p1")), "not_found: no such lease");
  auto h3 = f.store->ImportContent(f.ctx, [] {
    static wire::MemoryReader r3("z");
    ContentInput i;
    i.Representations = {Rep("text/plain", r3, 1)};
    return i;
  }());
  ASSERT_TRUE(h3);
  EXPECT_EQ(CodeMsg(f.store->ReadContent(f.ctx, h3->LeaseID, "P1")), "not_found: no such part");
}

TEST(ContentLeases, ReleasedIdsAreForgottenAfter8192Others) {
  Tomb t;
  t.Add("first");
  for (size_t i = 0; i < kTombCapacity - 1; ++i) t.Add(fmt::format("id{}", i));
  EXPECT_TRUE(t.Has("first"));
  t.Add("first");  // already there: not appended again
  t.Add("one more");
  EXPECT_FALSE(t.Has("first"));
  EXPECT_EQ(t.size(), kTombCapacity);
}

// Imports, retains, reads and releases from many tasks at once leave the
// budget, the store and the inbox empty.
TEST(ContentLeases, ConcurrentUseBalancesEveryCount) {
  Fixture f(/*limit=*/64 * 1024);
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        PatternReader text(100), file(900);
        ContentInput in;
        in.Representations = {Rep("text/plain", text, 100)};
        in.Files = {FileInput{fmt::format("f{}", t), "", 900, &file, nullptr}};
        auto h = f.store->ImportContent(f.ctx, in);
        if (!h) {
          EXPECT_EQ(h.error().code(), "resource_exhausted");
          refused++;
          continue;
        }
        auto h2 = f.store->RetainContent(f.ctx, h->Content.ID);
        ASSERT_TRUE(h2);
        auto r = f.store->ReadContent(f.ctx, h->LeaseID, k % 2 ? "p1" : "p2");
        ASSERT_TRUE(r);
        EXPECT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
        EXPECT_TRUE(f.store->ReleaseContent(f.ctx, h2->LeaseID));
        EXPECT_LE(f.budget.used(), 64 * 1024);
        EXPECT_TRUE((*r)->Close());
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(f.store->ContentCount(), 0u);
  EXPECT_EQ(f.store->LeaseCount(), 0u);
  EXPECT_EQ(f.store->Stored(), 0);
  EXPECT_EQ(f.budget.used(), 0);
  EXPECT_TRUE(f.InboxEntries().empty());
}

class RecordingBlobs final : public BlobHolds {
 public:
  void Release(const std::vector<std::string>& names) override { released.insert(released.end(), names.begin(), names.end()); }
  std::vector<std::string> released;
};

// Content built elsewhere (loaded from history) follows the same counting:
// its blobs and its budget share go with its last reference.
TEST(ContentLeases, RegisteredContentReleasesItsBlobsAndShare) {
  Fixture f;
  auto blobs = std::make_shared<RecordingBlobs>();
  auto obj = std::make_shared<ContentObj>();
  PartRec p;
  p.desc = {"p1", "representation", "text/plain", "", 3, false};
  p.data = std::make_shared<const std::string>("abc");
  obj->parts = {p};
  obj->total = 3;
  obj->owned = 3;
  obj->blobs = {"b1", "b2"};
  obj->hist = blobs;
  ASSERT_TRUE(f.budget.TryReserveStored(3));
  auto h = f.store->Register(obj);
  EXPECT_TRUE(BelongsTo(h.Content.ID, kInstance));
  EXPECT_EQ(f.store->Stored(), 3);
  auto r = f.store->ReadContent(f.ctx, h.LeaseID, "p1");
  ASSERT_TRUE(r);
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h.LeaseID));
  EXPECT_TRUE(blobs->released.empty()) << "the open reader still holds them";
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(blobs->released, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(f.budget.used(), 0);
  EXPECT_EQ(f.store->Stored(), 0);
}

TEST(ContentInbox, ClearingAtStartRemovesOnlyTransientDirectories) {
  TestDir d;
  const std::string inbox = d / "inbox";
  fs::create_directories(inbox + "/kivo-content-0123456789abcdef/f0");
  fsutil::testing::WriteFile(inbox + "/kivo-content-0123456789abcdef/f0/x", "x");
  fs::create_directories(inbox + "/kivo-recv/sub");
  fs::create_directories(inbox + "/file-cache/abc");
  fsutil::testing::WriteFile(inbox + "/kivo-content-file", "regular file stays");
  fs::create_directories(d / "outside");
  fsutil::testing::WriteFile(d / "outside/keep", "k");
  fs::create_symlink(d / "outside", inbox + "/kivo-content-link");
  ASSERT_TRUE(ClearTransientInbox(inbox));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(inbox)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"file-cache", "kivo-content-file", "kivo-content-link"}));
  EXPECT_TRUE(fs::exists(d / "outside/keep"));

  EXPECT_TRUE(ClearTransientInbox(d / "missing"));
  fsutil::testing::WriteFile(d / "plain", "");
  auto s = ClearTransientInbox(d / "plain");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "temporary inbox is not a plain directory");
}

}  // namespace
}  // namespace kivo::engine::content
