/*
 * Checks the payload path step by step and end to end: chunk layouts, sealing, chunk storage, TIFF
 * packing and splitting the plaintext again. The fixtures build on a shared PayloadFixture that
 * supplies plans, a part store, sealing dependencies and a staging directory. Counters of opened
 * and closed readers and of reserved bytes show whether resources come back on success and
 * failure. Sizes sit mostly on a boundary or one byte past it, so a changed rounding or comparison
 * shows up as a different chunk count or length.
 */
#include "engine/relaysend/payload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/relaysend/relaysend_testutil_test.h"

namespace kivo::engine::relaysend {
namespace {

using testutil::FakeBudget;
using testutil::MemPart;
using testutil::Noise;
using testutil::StoredPart;

// Walks both layout functions across their limits. 2 MiB is still one relay chunk but eight
// direct-first chunks of 256 KiB; one byte more gives three 1 MiB chunks in both, because
// direct-first hands longer streams to the relay layout.
TEST(RelayChunkLayoutTest, CutsStreamsAsEachSendDoes) {
  struct Case {
    int64_t len;
    bool direct_first;
    int64_t chunk, count;  // count 0: refused
  };
  const int64_t MiB = int64_t{1} << 20, KiB = 1024;
  const Case cases[] = {
      {1, false, 1, 1},
      {2 * MiB, false, 2 * MiB, 1},
      {2 * MiB + 1, false, MiB, 3},
      {4096 * MiB, false, MiB, 4096},
      {4096 * MiB + 1, false, 0, 0},
      {0, false, 0, 0},
      {-5, false, 0, 0},
      {256 * KiB, true, 256 * KiB, 1},
      {256 * KiB + 1, true, 256 * KiB, 2},
      {2 * MiB, true, 256 * KiB, 8},
      {2 * MiB + 1, true, MiB, 3},
      {0, true, 0, 0},
  };
  for (const auto& c : cases) {
    auto l = c.direct_first ? DirectFirstChunkLayout(c.len) : RelayChunkLayout(c.len);
    // A refused length has no chunk size to compare, so only the error is checked.
    if (c.count == 0) {
      ASSERT_FALSE(l.has_value()) << c.len;
      EXPECT_EQ(l.error().code(), kLimitExceeded);
      EXPECT_EQ(l.error().message(), "content too large for relay chunking");
      continue;
    }
    ASSERT_TRUE(l.has_value()) << c.len;
    EXPECT_EQ(l->chunk_size, c.chunk) << c.len << " direct-first " << c.direct_first;
    EXPECT_EQ(l->count, c.count) << c.len << " direct-first " << c.direct_first;
  }
}

class SealTest : public testutil::PayloadFixture {
 protected:
  // Seals into memory slots and returns them beside the result.
  struct Out {
    // Result needs a starting value; this error shows if Seal returns before the sealing has run.
    Result<Sealed> r = Fail(NewErr(kInternal, "not run"));
    std::vector<std::vector<uint8_t>> chunks;
  };
  // Works out the count itself by rounding up, so tests can use small chunks such as 4096 bytes
  // that the layout functions would not choose.
  Out Seal(const RelayPlan& plan, int64_t chunk_size, const runtime::Context& ctx = runtime::Context::Background()) {
    Out o;
    auto header = relaycrypto::EncodePlaintextHeader(plan.clip);
    EXPECT_TRUE(header.has_value());
    const int64_t stream = static_cast<int64_t>(header->size()) + PayloadBytes(plan.clip);
    const int64_t count = (stream + chunk_size - 1) / chunk_size;
    o.chunks.resize(static_cast<size_t>(count));
    o.r = SealRelayPayload(
        ctx, origin_, *header, chunk_size, plan, count,
        [&](int64_t i, std::span<const uint8_t> b) -> Status {
          // Copies the bytes, since the span refers to the sealer's reused buffer.
          o.chunks[static_cast<size_t>(i)].assign(b.begin(), b.end());
          return {};
        },
        Deps());
    return o;
  }
};

// The parts hold 423457 bytes, which with the header need two chunks of 262144. The text is 300000
// bytes long, so it runs over the first chunk's end and the file begins inside the second.
TEST_F(SealTest, RecipientOpensWhatWasSealedAcrossChunkBoundaries) {
  const std::string text = Noise(300'000, 3), file = Noise(123'457, 4);
  store_.Put("/s/file", file);
  auto plan = MakePlan({MemPart("text/plain", text), StoredPart("file", "", "/s/file", 123'457)});
  auto out = Seal(plan, kDirectFirstChunkSize);
  ASSERT_TRUE(out.r.has_value()) << out.r.error().Text();
  const auto& env = out.r->envelope;
  EXPECT_EQ(env.expires_ms - env.created_ms, kEnvelopeLifetimeMs);
  EXPECT_EQ(env.created_ms, clock_.NowMs());
  EXPECT_EQ(env.transfer_id, plan.clip.id);
  EXPECT_EQ(env.chunk_size, kDirectFirstChunkSize);
  EXPECT_EQ(env.total_chunks, 2);
  EXPECT_EQ(env.total_chunks, static_cast<int64_t>(out.chunks.size()));
  int64_t sum = 0;
  for (const auto& c : out.chunks) sum += static_cast<int64_t>(c.size());
  EXPECT_EQ(env.total_ciphertext_bytes, sum);
  auto opened = OpenAsRecipient(origin_, env, [&](int64_t i) { return out.chunks[static_cast<size_t>(i)]; });
  // Each chunk grows by 16 bytes, so two chunks add 32 to the plaintext length.
  EXPECT_EQ(env.total_ciphertext_bytes, static_cast<int64_t>(opened.plain.size()) + 16 * env.total_chunks);
  ASSERT_EQ(opened.spans.parts.size(), 2u);
  EXPECT_EQ(opened.spans.clip, plan.clip);
  EXPECT_EQ(std::string(opened.spans.parts[0].begin(), opened.spans.parts[0].end()), text);
  EXPECT_EQ(std::string(opened.spans.parts[1].begin(), opened.spans.parts[1].end()), file);
  // Only the file part goes through the opener; the text is read from memory.
  EXPECT_EQ(store_.Open(), 1);
  EXPECT_EQ(store_.Closed(), 1) << "the sealing closes the readers it opened";
}

TEST_F(SealTest, LastChunkHoldsTheRemainder) {
  // Size the text so the stream is an exact multiple of the chunk, then
  // one byte more.
  auto probe = MakePlan({MemPart("text/plain", "x")});
  // A first estimate, taken from a header that announces a one-byte text.
  const int64_t header_len = static_cast<int64_t>(relaycrypto::EncodePlaintextHeader(probe.clip)->size());
  for (const int extra : {0, 1}) {
    // Growing the text by k bytes grows the header's size digits too.
    int64_t text_len = 4 * 4096 - header_len;
    std::string text;
    // The header's length depends on the digits of the text's size, so the text is resized until
    // both add up to 16384. The bound ends the search even if it does not settle.
    for (int guard = 0; guard < 4; ++guard) {
      text = std::string(static_cast<size_t>(text_len + extra), 'q');
      auto plan = MakePlan({MemPart("text/plain", text)});
      const int64_t h = static_cast<int64_t>(relaycrypto::EncodePlaintextHeader(plan.clip)->size());
      if (h + text_len == 4 * 4096) break;
      text_len = 4 * 4096 - h;
    }
    auto plan = MakePlan({MemPart("text/plain", text)});
    auto out = Seal(plan, 4096);
    ASSERT_TRUE(out.r.has_value());
    // 16384 bytes fill four chunks exactly, and one more byte opens a fifth. That last chunk is 1
    // + 16 = 17 bytes long, against 4112 for a full one.
    ASSERT_EQ(out.chunks.size(), extra ? 5u : 4u);
    EXPECT_EQ(out.chunks.back().size(), extra ? 17u : 4096u + 16u);
  }
}

// Seals once to learn the ciphertext total, then again with the limit at that total and one byte
// below it.
TEST_F(SealTest, TheEffectiveLimitIsInclusive) {
  auto plan = MakePlan({MemPart("text/plain", Noise(5000))});
  auto first = Seal(plan, 4096);
  ASSERT_TRUE(first.r.has_value());
  const int64_t total = first.r->envelope.total_ciphertext_bytes;
  plan.effective_max = total;
  EXPECT_TRUE(Seal(plan, 4096).r.has_value());
  plan.effective_max = total - 1;
  auto over = Seal(plan, 4096);
  ASSERT_FALSE(over.r.has_value());
  EXPECT_EQ(over.r.error().code(), kLimitExceeded);
  EXPECT_EQ(over.r.error().message(), "encrypted payload exceeds relay limit");
}

// Each case stops the sealing at a different point: while reading a part, at the context check
// before a chunk, and while opening the second part after the first is already open.
TEST_F(SealTest, FailuresCloseEveryOpenedReader) {
  struct Case {
    const char* name;
    int64_t short_by;
    bool cancel;
    bool missing_second;
    std::string code;
  };
  const Case cases[] = {
      {"a part shorter than its header says", 10, false, false, ""},
      {"the context ends between chunks", 0, true, false, std::string(kCancelled)},
      {"the second part cannot be opened", 0, false, true, std::string(kNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case, so that the reader counts start afresh.
    testutil::PartStore store;
    store.Put("/s/a", Noise(20'000, 7), c.short_by);
    if (!c.missing_second) store.Put("/s/b", Noise(30, 8));
    auto plan = MakePlan({StoredPart("file", "", "/s/a", 20'000), StoredPart("file", "", "/s/b", 30)});
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    // Cancelled before the call. The parts are still opened first, because the sealing loop checks
    // the context only after that, so there are readers to close.
    if (c.cancel) cancel();
    auto header = relaycrypto::EncodePlaintextHeader(plan.clip);
    auto deps = Deps();
    deps.open = store.Opener();
    int writes = 0;
    auto r = SealRelayPayload(ctx, origin_, *header, 4096, plan, 6,
                              [&](int64_t, std::span<const uint8_t>) -> Status { return ++writes, Status{}; }, deps);
    cancel();
    ASSERT_FALSE(r.has_value());
    // An empty code stands for the wire error, which is passed on as it is and compared by
    // identity instead of by engine code.
    if (c.code.empty()) {
      EXPECT_TRUE(r.error().Is(wire::kUnexpectedEOF)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().code(), c.code) << r.error().Text();
    }
    // Without this the next check would also hold when no reader had been opened at all.
    EXPECT_GT(store.Open(), 0);
    EXPECT_EQ(store.Open(), store.Closed());
  }
}

// The source's own error text does not surface: the sealing replaces it with its fixed message.
TEST_F(SealTest, NoContentKeyNoPayload) {
  auto plan = MakePlan({MemPart("text/plain", "hi")});
  auto header = relaycrypto::EncodePlaintextHeader(plan.clip);
  auto deps = Deps();
  deps.random = [](std::span<uint8_t>) -> Status { return Fail(NewErr(kInternal, "no entropy")); };
  auto r = SealRelayPayload(runtime::Context::Background(), origin_, *header, 4096, plan, 1,
                            [](int64_t, std::span<const uint8_t>) -> Status { return {}; }, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kInternal);
  EXPECT_EQ(r.error().message(), "random key generation failed");
}

class BodiesTest : public testutil::PayloadFixture {};

// Both the kind and the format count: a JPEG sent as a "file" part stays in memory, as does a PNG
// representation. The plaintext is far below kLargeBodiesBytes, so size plays no part here.
TEST_F(BodiesTest, OnlyOriginalImagesAreStagedInAFile) {
  struct Case {
    std::string kind, mime;
    bool file;
  };
  const Case cases[] = {
      {"representation", "text/plain", false}, {"representation", "image/png", false},
      {"file", "image/jpeg", false},            {"representation", "image/jpeg", true},
      {"representation", "image/webp", true},   {"representation", "image/tiff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " " + c.kind);
    FakeBudget budget(1 << 20);
    auto b = RelayChunkBodies(4096, 3, 10'000, {StoredPart(c.kind, c.mime, "/x", 10)}, Staging(), &budget);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ((*b)->file_mode(), c.file);
    // A staged file reserves 10000 + 48 = 10048 bytes, while memory mode reserves none.
    EXPECT_EQ(budget.Reserved(), c.file ? 10'000 + 3 * 16 : 0);
    (*b)->Close();
    EXPECT_EQ(budget.Reserved(), 0);
  }
}

// Covers the file's whole life: permissions, name, positioned writes, exact size and removal.
TEST_F(BodiesTest, FileModeStoresChunksAtTheirStrideAndCleansUp) {
  FakeBudget budget(1 << 20);
  // 3 chunks of 4096 plaintext, the last one full: the exact multiple.
  auto b = RelayChunkBodies(4096, 3, 3 * 4096, {StoredPart("representation", "image/jpeg", "/x", 1)}, Staging(),
                            &budget);
  ASSERT_TRUE(b.has_value());
  RelayBodies& s = **b;
  struct stat st{};
  ASSERT_EQ(::stat(Staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(StagedFiles().size(), 1u);
  EXPECT_TRUE(StagedFiles()[0].starts_with("outgoing-relay-image-"));
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written last to first, which works because each chunk has a fixed offset and does not depend
  // on the ones before it.
  for (int64_t i = 2; i >= 0; --i) {
    ASSERT_TRUE(s.Write(i, std::vector<uint8_t>(4112, static_cast<uint8_t>('a' + i))));
  }
  // Refused by its length before anything is written, so the reads below still find chunk 1
  // intact.
  EXPECT_FALSE(s.Write(1, std::vector<uint8_t>(10, 0))) << "a chunk that does not fill its slot";
  for (int64_t i = 0; i < 3; ++i) {
    auto r = s.Read(i);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 4112u);
    EXPECT_EQ((*r)[0], 'a' + i);
  }
  // 3 x 4112 = 12336 bytes, the same number that was reserved: 12288 + 48.
  EXPECT_EQ(std::filesystem::file_size(s.path()), 3u * 4112u);
  s.Close();
  // A second Close must neither fail nor release the reservation again.
  s.Close();
  EXPECT_TRUE(StagedFiles().empty());
  EXPECT_EQ(budget.Reserved(), 0);
  // The store still counts as a file after Close, so the read gives its error instead of looking
  // into empty memory slots.
  auto after = s.Read(0);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "cannot read relay image chunk");
}

TEST_F(BodiesTest, AShortLastChunkInAFile) {
  FakeBudget budget(1 << 20);
  auto b = RelayChunkBodies(4096, 2, 4097, {StoredPart("representation", "image/gif", "/x", 1)}, Staging(), &budget);
  ASSERT_TRUE(b.has_value());
  // 4097 bytes make a total of 4097 + 32 = 4129, of which chunk 0 takes 4112 and chunk 1 the other
  // 17. Chunk 1 can be written and read while chunk 0 is still missing.
  EXPECT_EQ((*b)->ChunkLength(0), 4112);
  EXPECT_EQ((*b)->ChunkLength(1), 17);
  ASSERT_TRUE((*b)->Write(1, std::vector<uint8_t>(17, 9)));
  EXPECT_EQ((*b)->Read(1)->size(), 17u);
}

// 985 + 16 = 1001, one byte over the budget of 1000. The reservation comes before any file work,
// so not even the staging directory may appear.
TEST_F(BodiesTest, ABudgetThatCannotHoldTheFileLeavesNothing) {
  FakeBudget budget(1000);
  auto b = RelayChunkBodies(4096, 1, 985, {StoredPart("representation", "image/heic", "/x", 1)}, Staging(), &budget);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code(), kResourceExhausted);
  EXPECT_EQ(b.error().message(), "not enough storage to stage relay image");
  EXPECT_EQ(budget.Reserved(), 0);
  EXPECT_FALSE(std::filesystem::exists(Staging()));
}

// Here the reservation of 116 bytes succeeds and the directory fails, so the bytes have to be
// given back on the error path.
TEST_F(BodiesTest, AStagingDirectoryThatCannotBeMadeGivesTheReservationBack) {
  FakeBudget budget(1 << 20);
  // A file where the directory should be.
  std::filesystem::create_directories(dir_.path() + "/inbox");
  { std::ofstream(Staging()) << "x"; }
  auto b = RelayChunkBodies(4096, 1, 100, {StoredPart("representation", "image/jpeg", "/x", 1)}, Staging(), &budget);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code(), kUnavailable);
  EXPECT_EQ(b.error().message(), "cannot stage relay image");
  EXPECT_EQ(budget.Reserved(), 0);
}

// A clip of at least kLargeBodiesBytes waits in a file of its own where
// its length can be reserved and the file made; where either fails, and
// for a smaller clip, in memory, never a failure of the send.
TEST_F(BodiesTest, ALargeClipWaitsInAFileWhereThereIsRoom) {
  // 8 MiB in 1 MiB chunks is 8 chunks, so the sealed length is 8388608 + 128 = 8388736.
  const int64_t large = kLargeBodiesBytes, count = large / kRelayChunkSize;
  const int64_t sealed = large + count * kSealOverhead;
  struct Case {
    const char* name;
    int64_t plaintext;
    int64_t room;
    bool blocked_dir;
    bool file;
  } cases[] = {
      {"large", large, sealed, false, true},
      {"a byte smaller", large - 1, sealed, false, false},
      {"no room for it", large, sealed - 1, false, false},
      {"no staging directory", large, sealed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, in particular the plain file that blocks the directory.
    std::filesystem::remove_all(dir_.path() + "/inbox");
    if (c.blocked_dir) {
      std::filesystem::create_directories(dir_.path() + "/inbox");
      std::ofstream(Staging()) << "x";
    }
    FakeBudget budget(c.room);
    auto b = RelayChunkBodies(kRelayChunkSize, count, c.plaintext,
                              {StoredPart("representation", "text/plain", "/x", c.plaintext)}, Staging(), &budget);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    RelayBodies& s = **b;
    EXPECT_EQ(s.file_mode(), c.file);
    // When the directory cannot be made, the reservation has already succeeded, so 0 here shows
    // that it was returned before falling back to memory.
    EXPECT_EQ(budget.Reserved(), c.file ? sealed : 0);
    if (c.file) {
      ASSERT_EQ(StagedFiles().size(), 1u);
      EXPECT_TRUE(StagedFiles()[0].starts_with("outgoing-relay-"));
      // The image prefix begins with the spool prefix, so the check above alone could not tell the
      // two kinds of file apart.
      EXPECT_FALSE(StagedFiles()[0].starts_with("outgoing-relay-image-"));
    }
    const int64_t last = count - 1;
    // What remains after seven full slots: 8388736 - 7 x 1048592 = 1048592, and one byte less in
    // the smaller case. File mode accepts only this length.
    const int64_t length = c.plaintext + count * kSealOverhead - last * (kRelayChunkSize + kSealOverhead);
    ASSERT_TRUE(s.Write(last, std::vector<uint8_t>(static_cast<size_t>(length), 7)));
    auto r = s.Read(last);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(static_cast<int64_t>(r->size()), length);
    EXPECT_EQ(r->back(), 7);
    s.Close();
    EXPECT_EQ(budget.Reserved(), 0);
    // In the blocked case the staging path is a plain file with nothing to list.
    if (!c.blocked_dir) {
      EXPECT_TRUE(StagedFiles().empty());
    }
  }
}

class PackTest : public testutil::PayloadFixture {};

// No TIFF means no work at all: no directory, no opened part, an unchanged header, and a cleanup
// that can still be called.
TEST_F(PackTest, WithoutTIFFThePlanStaysAsItIs) {
  auto plan = MakePlan({MemPart("text/plain", "hi"), StoredPart("representation", "image/jpeg", "/j", 5)});
  auto packed = PackRelayImages(runtime::Context::Background(), plan, store_.Opener(), Staging());
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->plan.clip, plan.clip);
  EXPECT_TRUE(packed->plan.packed_images.empty());
  EXPECT_FALSE(std::filesystem::exists(Staging()));
  EXPECT_EQ(store_.Open(), 0);
  packed->cleanup();
}

// Runs packing, layout, storage, sealing and opening in a row. Two TIFFs with a text between them
// make the first packed image go through its own staged copy while the last is used directly, and
// show that part order is kept.
TEST_F(PackTest, EveryTIFFIsPackedAndTheStreamCarriesThePackedBytes) {
  // Compressible TIFF-like bytes.
  const std::string t1(200'000, 'A'), t2 = std::string(90'000, 'B') + Noise(1000);
  store_.Put("/t1", t1);
  store_.Put("/t2", t2);
  const std::string text = "caption";
  auto plan = MakePlan({StoredPart("representation", "image/tiff", "/t1", 200'000), MemPart("text/plain", text),
                        StoredPart("representation", "image/tiff", "/t2", 91'000)});
  auto packed = PackRelayImages(runtime::Context::Background(), plan, store_.Opener(), Staging());
  ASSERT_TRUE(packed.has_value()) << packed.error().Text();
  const auto& c = packed->plan.clip;
  EXPECT_GT(c.parts[0].zstd_bytes, 0);
  EXPECT_LT(c.parts[0].zstd_bytes, 200'000);
  // 0 marks a part that was not packed.
  EXPECT_EQ(c.parts[1].zstd_bytes, 0);
  EXPECT_GT(c.parts[2].zstd_bytes, 0);
  // The plan was passed by value, so packing changed only its own copy.
  EXPECT_EQ(plan.clip.parts[0].zstd_bytes, 0) << "the caller's header is not changed";
  EXPECT_EQ(packed->plan.packed_images.size(), 2u);
  EXPECT_EQ(store_.Open(), store_.Closed()) << "the originals are closed after packing";

  // Encoded from the packed plan, because the header must announce the packed lengths that the
  // sealing will read.
  auto header = relaycrypto::EncodePlaintextHeader(c);
  const int64_t stream = static_cast<int64_t>(header->size()) + PayloadBytes(c);
  auto layout = RelayChunkLayout(stream);
  FakeBudget budget(1 << 30);
  // The parts are still marked image/tiff after packing, which is why the chunks go to a file
  // although the stream is small.
  auto bodies = RelayChunkBodies(layout->chunk_size, layout->count, stream, packed->plan.view.parts, Staging(), &budget);
  ASSERT_TRUE(bodies.has_value());
  ASSERT_TRUE((*bodies)->file_mode());
  auto s = SealRelayPayload(
      runtime::Context::Background(), origin_, *header, layout->chunk_size, packed->plan, layout->count,
      [&](int64_t i, std::span<const uint8_t> b) { return (*bodies)->Write(i, b); }, Deps());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto opened = OpenAsRecipient(origin_, s->envelope, [&](int64_t i) { return *(*bodies)->Read(i); });
  ASSERT_EQ(opened.spans.parts.size(), 3u);
  // The part's span in the stream is as long as the packed length in the header, not the original
  // 200000.
  EXPECT_EQ(static_cast<int64_t>(opened.spans.parts[0].size()), c.parts[0].zstd_bytes);
  EXPECT_EQ(std::string(opened.spans.parts[1].begin(), opened.spans.parts[1].end()), text);
  // The packed bytes decode back to the original.
  wire::MemoryReader body(opened.spans.parts[0]);
  auto dec = wire::DecodeBody(c.parts[0], body);
  ASSERT_TRUE(dec.has_value());
  std::string back(200'000, '\0');
  ASSERT_TRUE(wire::ReadFull(**dec, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size())));
  EXPECT_EQ(back, t1);
  // Called after the sealing has already closed the images, and then once more: repeated closing
  // must do no harm.
  packed->cleanup();
  packed->cleanup();
  (*bodies)->Close();
  EXPECT_TRUE(StagedFiles().empty()) << "packed images are unlinked, the staging file removed";
}

// The first TIFF is packed and copied before the second turns out to be missing. The opener's own
// error comes back, not the general packing one.
TEST_F(PackTest, ATIFFThatCannotBeOpenedClosesWhatWasPacked) {
  store_.Put("/t1", std::string(5000, 'A'));
  auto plan = MakePlan({StoredPart("representation", "image/tiff", "/t1", 5000),
                        StoredPart("representation", "image/tiff", "/missing", 5000)});
  auto packed = PackRelayImages(runtime::Context::Background(), plan, store_.Opener(), Staging());
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().code(), kNotFound);
  // The first pack's slot is free again: another pack does not wait.
  auto again = PackRelayImages(runtime::Context::Background(), MakePlan({plan.view.parts[0]}), store_.Opener(),
                               Staging());
  ASSERT_TRUE(again.has_value());
  again->cleanup();
}

TEST(SplitPayloadTest, RefusesStreamsThatDoNotMatchTheirHeader) {
  wire::Clip c;
  c.id = "0123456789abcdef";
  c.origin = "dev";
  c.hash = std::string(64, 'a');
  // Two unpacked parts of 3 and 2 bytes, so a matching stream carries exactly five bytes after its
  // header.
  c.parts = {wire::PartMeta{"fmt", "text/plain", 3, 0}, wire::PartMeta{"file", "a.bin", 2, 0}};
  auto header = relaycrypto::EncodePlaintextHeader(c);
  ASSERT_TRUE(header.has_value());
  const auto with = [&](std::string tail) {
    std::vector<uint8_t> v = *header;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::vector<uint8_t> good = with("abcde");
  auto ok = SplitPayloadPlaintext(good);
  ASSERT_TRUE(ok.has_value());
  // The second part starts where the first ends: "abcde" splits into "abc" and "de".
  EXPECT_EQ(std::string(ok->parts[1].begin(), ok->parts[1].end()), "de");
  // One byte short fails at the second part, one byte extra at the final length check, and an
  // empty tail at the first part.
  for (const std::string tail : {"abcd", "abcdef", ""}) {
    auto r = SplitPayloadPlaintext(with(tail));
    ASSERT_FALSE(r.has_value()) << tail.size();
    EXPECT_EQ(r.error().code(), kInvalidArgument);
  }
  // The length field promises 5 bytes but only 2 follow, so reading the header itself fails.
  std::vector<uint8_t> bad = {0, 0, 0, 5, '{', '}'};
  EXPECT_FALSE(SplitPayloadPlaintext(bad).has_value());
}

}  // namespace
}  // namespace kivo::engine::relaysend
