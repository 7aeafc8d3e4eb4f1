/*
 * Runs clip bodies through in-memory streams and checks the exact bytes sent, where the reader
 * stands afterwards and what is left on disk. A framed part travels as chunks, each behind a
 * four-byte length word, and closes with a zero word, while a cancel word ends the clip early. A
 * plain body is the parts' bytes back to back, measured only by the sizes in the header. Link
 * joins a sending and a receiving Conn: a test finishes sending, calls ReadHeader, then reads,
 * discards or receives the body. Where a ping is sent after the body, reading it back proves the
 * body was consumed to the byte.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/wire/conn.h"
#include "internal/wire/framed_reader.h"
#include "internal/wire/records.h"

namespace kivo::wire {
namespace {

namespace fs = std::filesystem;

// The pattern repeats every 23 bytes, which does not divide the 65536-byte chunk: byte 65536 is
// seed + 9, not seed, so data dropped or repeated at a chunk boundary shows up in a comparison.
std::string Bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// A received part's bytes, in whichever buffer it holds them.
std::string Text(const clip::Part& p) { return std::string(p.Bytes().begin(), p.Bytes().end()); }

// Most significant byte first, the order of the length words on the wire: 65537 becomes 00 01 00
// 01.
std::string Word(uint32_t w) {
  return std::string{static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                     static_cast<char>(w)};
}

// Yields its data at most `step` bytes per call, then kEOF.
class SteppedReader final : public Reader {
 public:
  SteppedReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return 0;
    // kEOF comes on a call of its own after the last bytes, never together with data. An empty
    // span gets 0 even at the end, so 0 is not an end mark here.
    if (pos_ >= data_.size()) return Fail(kEOF);
    size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Parts and the framed flag are left unset. The send calls take the parts from their OutPart list;
// tests that call the receiver directly fill in h.parts, and h.framed where needed, by hand.
Clip Header() {
  Clip c;
  c.id = NewID();
  c.origin = "jn7ealu5g4lvsyhsdyyljhtbya";
  c.ts = 1;
  c.hash = "h";
  return c;
}

// Sender and receiver over one in-memory stream.
struct Link {
  // The order of members matters: they are initialised in the order declared, and `out` is built
  // from `nothing`, `sent` and `clock`, so these must come before it.
  StringWriter sent;
  MemoryReader nothing{std::string_view{}};
  runtime::FakeClock clock;
  Conn out{nothing, sent, clock};

  // Reads back the header the sender wrote, leaving `in` at the body.
  std::unique_ptr<MemoryReader> in_stream;
  // Declared after in_stream so that it is destroyed first, while the stream it reads from still
  // exists.
  std::unique_ptr<Conn> in;
  Clip ReadHeader() {
    // Call this once sending is done and any cut has been made to sent.data. The receiving Conn
    // also writes to `sent`, so anything it sent back would show there as growth.
    in_stream = std::make_unique<MemoryReader>(sent.data);
    in = std::make_unique<Conn>(*in_stream, sent);
    std::string raw;
    auto t = in->ReadRaw(raw);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. A header that does not parse marks the test failed and yields an
    // empty Clip.
    EXPECT_TRUE(t && *t == "clip");
    auto h = ParseClip(raw);
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    return h ? *h : Clip{};
  }
};

class StagingTest : public ::testing::Test {
 protected:
  fsutil::testing::TestDir tmp_;
  // Counts files and directories at all depths but not `dir` itself. A missing directory counts as
  // 0, so a check for nothing left holds whether staging was emptied or never created.
  size_t Entries(const std::string& dir) {
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(dir)) ++n;
    return n;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty expected
  // bytes also proves that the file exists.
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Initialised from tmp_, so it must stay below it, and staging_ below both. The fixture only
  // names the staging directory and does not create it, which lets tests check whether the
  // receiver did.
  std::string root_ = tmp_.path();
  std::string staging_ = root_ + "/staging";
};

// 65536 bytes is the largest chunk. One byte more gives a second chunk of 1, hence four writes:
// header, two chunks, end word. An empty part has no chunk at all, just the end word.
TEST(FramedSend, ChunkBoundaries) {
  for (auto [size, chunks] : {std::pair<size_t, std::vector<uint32_t>>{65536, {65536}},
                              {65537, {65536, 1}},
                              {0, {}}}) {
    Link l;
    std::string body = Bytes(size);
    MemoryReader part(body);
    ASSERT_TRUE(l.out.SendClipFramed(runtime::Context::Background(), Header(),
                                     {OutPart{"fmt", "text/plain", static_cast<int64_t>(size), 0, &part}}));
    Clip h = l.ReadHeader();
    // Header() did not set this; the framed send announces it itself.
    EXPECT_TRUE(h.framed);
    // What follows the header: each chunk with its word, then the end word.
    std::string expect;
    size_t off = 0;
    for (uint32_t c : chunks) {
      expect += Word(c) + body.substr(off, c);
      off += c;
    }
    expect += Word(0);
    // Only the tail is compared, which avoids having to know how long the header frame is.
    EXPECT_EQ(l.sent.data.substr(l.sent.data.size() - expect.size()), expect) << size;
    // One write per chunk (word and bytes together), one for the end word.
    EXPECT_EQ(l.sent.writes.size(), 1 + chunks.size() + 1) << size;

    FramedClipReader f(l.in->reader(), 1);
    auto r = f.NextPart();
    ASSERT_TRUE(r);
    std::string got;
    // Smaller than a full chunk, so the reader has to stop inside a chunk and carry on there:
    // 65536 bytes need at least 66 reads.
    uint8_t buf[1000];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        // kEOF is the orderly end of a part, given once its end word has been met; that is why the
        // reader counts as synced below.
        EXPECT_TRUE(n.error().Is(kEOF));
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, body);
    EXPECT_TRUE(f.Synced());
    EXPECT_FALSE(f.NextPart());  // no more parts than announced
  }
}

// The part announces 20 bytes but its reader ends after 10. The header is already out by then, so
// the sender cannot take the clip back; it closes it with the cancel word, and the connection
// remains usable for the ping.
TEST(FramedSend, ShortReaderCancelsAndReceiverStaysInStep) {
  Link l;
  MemoryReader part(std::string_view("only ten b"));
  auto st = l.out.SendClipFramed(runtime::Context::Background(), Header(), {OutPart{"fmt", "text/plain", 20, 0, &part}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kUnexpectedEOF));
  EXPECT_EQ(l.sent.data.substr(l.sent.data.size() - 4), Word(kCancelWord));
  ASSERT_TRUE(l.out.WriteJSON(Ping{"after"}.ToJson()));

  l.ReadHeader();
  FramedClipReader f(l.in->reader(), 1);
  auto r = f.NextPart();
  ASSERT_TRUE(r);
  uint8_t buf[64];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  auto cancelled = (*r)->Read(buf);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "wire: clip cancelled by sender");
  // Cancelled and synced hold together: the clip is lost, but the reader knows it stands right
  // behind the cancel word.
  EXPECT_TRUE(f.Cancelled());
  EXPECT_TRUE(f.Synced());
  std::string raw;
  EXPECT_EQ(*l.in->ReadRaw(raw), "ping");  // the next control frame follows
}

// The header still goes out when the context is cancelled beforehand, so the receiver must be
// told: the body is the cancel word alone, with none of the 100 bytes.
TEST(FramedSend, CancelledContextWritesCancelWord) {
  Link l;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  std::string body = Bytes(100);
  MemoryReader part(body);
  auto st = l.out.SendClipFramed(ctx, Header(), {OutPart{"fmt", "text/plain", 100, 0, &part}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kClipCancelled));
  l.ReadHeader();
  // Buffered counts bytes already pulled from the stream but not consumed. Reading the header drew
  // in the rest of this short stream, so 4 means that one word follows and nothing else.
  EXPECT_EQ(l.in->reader().Buffered(), 4u);
  EXPECT_EQ(l.sent.data.substr(l.sent.data.size() - 4), Word(kCancelWord));
}

TEST(FramedSend, ContextCancelledDuringRead) {
  Link l;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // The part's reader cancels the send while it is being read.
  class CancellingReader final : public Reader {
   public:
    explicit CancellingReader(runtime::CancelFunc c) : c_(std::move(c)) {}
    Result<size_t> Read(std::span<uint8_t> p) override {
      // Cancels first and then delivers a byte successfully, so the sender has data in hand under
      // a cancelled context. It must look at the context again after the read and drop that byte.
      c_();
      p[0] = 'x';
      return 1;
    }
    runtime::CancelFunc c_;
  } part(cancel);
  auto st = l.out.SendClipFramed(ctx, Header(), {OutPart{"fmt", "text/plain", 5, 0, &part}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kClipCancelled));
  l.ReadHeader();
  EXPECT_EQ(l.in->reader().Buffered(), 4u);  // only the cancel word, no chunk
}

TEST(FramedRead, BadChunkWordBreaksTheStream) {
  // One more than the largest chunk. With a length that cannot be believed there is no way to find
  // the next word, so the error is final: the reader is out of sync and discarding the remaining
  // parts fails too.
  std::string wire = Word(65537) + Bytes(10);
  MemoryReader r(wire);
  FramedClipReader f(r, 2);
  auto part = f.NextPart();
  ASSERT_TRUE(part);
  uint8_t buf[16];
  auto n = (*part)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "wire: invalid clip frame chunk size 65537");
  EXPECT_FALSE(f.Synced());
  auto st = f.DiscardRemaining();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wire: framed clip stream out of sync");
}

TEST(FramedRead, StreamCutInsideAClipIsNeverAPartEnd) {
  // Three cuts: 3 of 5 bytes into a chunk, halfway through a length word, and before any word. The
  // explicit length 2 is needed because a string built from a bare literal would stop at its first
  // zero byte.
  for (std::string wire : {Word(5) + "abc", std::string("\0\0", 2), std::string()}) {
    MemoryReader r(wire);
    FramedClipReader f(r, 1);
    auto part = f.NextPart();
    ASSERT_TRUE(part);
    uint8_t buf[16];
    Result<size_t> n = 0;
    // The first case may hand over "abc" before it fails, so reading goes on until an error. That
    // error must not be kEOF, which would pass a truncated part off as a complete one.
    do {
      n = (*part)->Read(buf);
    } while (n);
    EXPECT_TRUE(n.error().Is(kUnexpectedEOF)) << n.error().Text();
    EXPECT_FALSE(f.Synced());
  }
}

TEST(FramedRead, DiscardPartStopsQuietlyAtCancel) {
  std::string wire = Word(3) + "abc" + Word(kCancelWord) + "NEXT";
  MemoryReader r(wire);
  FramedClipReader f(r, 3);
  ASSERT_TRUE(f.NextPart());
  EXPECT_TRUE(f.DiscardPart());
  EXPECT_TRUE(f.Cancelled());
  EXPECT_TRUE(f.Synced());
  // Three parts were announced, but after a cancel none of them follows. Discarding the rest
  // therefore succeeds without reading, and the four bytes of "NEXT" are untouched.
  EXPECT_TRUE(f.DiscardRemaining());
  EXPECT_EQ(r.Remaining(), 4u);
}

TEST(FramedRead, PartsOpenOneAtATime) {
  // Two empty parts, each nothing but its end word. Even an empty part stays open until that word
  // is read, which DiscardPart does here. The refused NextPart uses up no part, as the second one
  // still opens afterwards.
  std::string wire = Word(0) + Word(0);
  MemoryReader r(wire);
  FramedClipReader f(r, 2);
  ASSERT_TRUE(f.NextPart());
  EXPECT_FALSE(f.NextPart());  // the first is still open
  ASSERT_TRUE(f.DiscardPart());
  ASSERT_TRUE(f.NextPart());
  ASSERT_TRUE(f.DiscardPart());
  EXPECT_TRUE(f.Synced());
  EXPECT_FALSE(f.NextPart());
}

TEST(Discard, FramedAndPlainConsumeExactlyTheBody) {
  {
    Link l;
    // Covers a part of two chunks (65536 + 4464), one of a single chunk and an empty one. Stopping
    // a word early or late would make the ping unreadable.
    std::string a = Bytes(70000), b = Bytes(5);
    MemoryReader ra(a), rb(b), rc(std::string_view{});
    ASSERT_TRUE(l.out.SendClipFramed(runtime::Context::Background(), Header(),
                                     {OutPart{"fmt", "text/plain", 70000, 0, &ra},
                                      OutPart{"fmt", "text/html", 5, 0, &rb}, OutPart{"fmt", "x/empty", 0, 0, &rc}}));
    ASSERT_TRUE(l.out.WriteJSON(Ping{"next"}.ToJson()));
    Clip h = l.ReadHeader();
    ASSERT_TRUE(l.in->Discard(h));
    std::string raw;
    EXPECT_EQ(*l.in->ReadRaw(raw), "ping");
  }
  {
    Link l;
    Clip h = Header();
    h.framed = true;
    ASSERT_TRUE(l.out.SendClipFramed(runtime::Context::Background(), h, {}));
    // With no parts there is no body, not even an end word. Discard must then neither wait for
    // bytes nor write any; both Conns write to `sent`, so its size would reveal a reply.
    size_t header_only = l.sent.data.size();
    l.ReadHeader();
    ASSERT_TRUE(l.in->Discard(h));
    EXPECT_EQ(l.sent.data.size(), header_only);
    EXPECT_EQ(l.in->reader().Buffered(), 0u);
  }
  {
    Link l;
    // A plain body has no words to mark its end, so Discard has to rely on the header's size of
    // 100000, which is also more than one 65536-byte piece.
    std::string a = Bytes(100000);
    MemoryReader ra(a);
    ASSERT_TRUE(l.out.SendClip(Header(), {OutPart{"file", "f", 100000, 0, &ra}}));
    ASSERT_TRUE(l.out.WriteJSON(Ping{"next"}.ToJson()));
    Clip h = l.ReadHeader();
    ASSERT_TRUE(l.in->Discard(h));
    std::string raw;
    EXPECT_EQ(*l.in->ReadRaw(raw), "ping");
  }
}

// The kind is checked before the first write. A refused clip puts no bytes on the stream, so the
// receiver has nothing to skip.
TEST(PlainSend, InvalidHeaderWritesNothing) {
  Link l;
  MemoryReader r(std::string_view("x"));
  auto st = l.out.SendClip(Header(), {OutPart{"files", "x", 1, 0, &r}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wire: unknown part kind \"files\"");
  EXPECT_TRUE(l.sent.data.empty());
}

TEST(Observation, CountsBodyBytesAndParts) {
  Link l;
  std::string a = Bytes(70000), b = Bytes(10);
  MemoryReader ra(a), rb(b);
  BodyObservation obs;
  std::vector<std::pair<int64_t, int>> calls;
  obs.on_progress = [&](int64_t bytes, int part) { calls.emplace_back(bytes, part); };
  // Before any body byte has been sent the duration is zero, and a null observation is accepted as
  // well.
  EXPECT_EQ(Duration(&obs), runtime::Duration::zero());
  EXPECT_EQ(Duration(nullptr), runtime::Duration::zero());
  ASSERT_TRUE(l.out.SendClipFramed(runtime::Context::Background(), Header(),
                                   {OutPart{"fmt", "a/a", 70000, 0, &ra}, OutPart{"fmt", "b/b", 10, 0, &rb}}, &obs));
  EXPECT_EQ(obs.bytes, 70010);  // words not counted
  EXPECT_EQ(obs.part_index, 1);
  ASSERT_TRUE(obs.first.has_value());
  // The chunks are 65536, 4464 and 10 bytes. The byte count runs on across parts while the index
  // names the current one, so the calls are (65536, 0), (70000, 0) and (70010, 1).
  ASSERT_EQ(calls.size(), 3u);  // one per chunk
  EXPECT_EQ(calls[0], (std::pair<int64_t, int>{65536, 0}));
  EXPECT_EQ(calls[2], (std::pair<int64_t, int>{70010, 1}));
}

// Accepted are a non-empty id, an index from 0 to 4095 and 1 to kMaxRelayChunk bytes. The table
// takes both ends of each range and the values just outside them.
TEST(RelayChunk, Bounds) {
  Link l;
  std::vector<uint8_t> one(1, 7), big(kMaxRelayChunk + 1, 0), max(kMaxRelayChunk, 1);
  struct Case {
    std::string id;
    int64_t index;
    std::span<const uint8_t> chunk;
    bool ok;
  } cases[] = {
      {"t", 0, one, true},      {"t", 4095, max, true}, {"t", 4096, one, false}, {"t", -1, one, false},
      {"t", 0, {}, false},      {"t", 0, big, false},   {"", 0, one, false},
  };
  for (const auto& c : cases) {
    size_t before = l.sent.writes.size();
    auto st = l.out.SendRelayChunk(c.id, c.index, c.chunk);
    EXPECT_EQ(st.has_value(), c.ok) << c.index << " " << c.chunk.size();
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(kInvalidRelayChunk));
      EXPECT_EQ(l.sent.writes.size(), before);
    } else {
      EXPECT_EQ(l.sent.writes.size(), before + 2);  // frame, then the bytes
      EXPECT_EQ(l.sent.writes.back(), c.chunk.size());
    }
  }
  // The refused cases wrote nothing, so the stream holds just the two accepted chunks in table
  // order: `one`, then `max`.
  MemoryReader in(l.sent.data);
  Conn c(in, l.sent);
  std::string raw;
  ASSERT_EQ(*c.ReadRaw(raw), "relay_chunk_data");
  auto rec = RelayChunkData::Parse(raw);
  ASSERT_TRUE(rec && rec->Valid());
  EXPECT_EQ(rec->size, 1);
  auto bytes = c.ReadRelayChunk(*rec);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, one);
  ASSERT_EQ(*c.ReadRaw(raw), "relay_chunk_data");
  rec = RelayChunkData::Parse(raw);
  EXPECT_EQ(c.ReadRelayChunk(*rec)->size(), max.size());

  // A copy of a valid record with only its size changed. Both chunks have been read by now, so
  // getting kInvalidRelayChunk and not an end-of-stream error shows that the size is checked
  // before reading.
  RelayChunkData too_big = *rec;
  too_big.size = kMaxRelayChunk + 1;
  EXPECT_TRUE(c.ReadRelayChunk(too_big).error().Is(kInvalidRelayChunk));
}

// Both separators count when the last element is taken, so both names come down to report.txt. A
// separate f-* directory for each file keeps the second from overwriting the first.
TEST_F(StagingTest, PlainBodyStagesFilesUnderTheirLastElement) {
  Link l;
  std::string text = "hello", f1 = Bytes(100000, 'A'), f2 = "second";
  MemoryReader rt(text), r1(f1), r2(f2);
  ASSERT_TRUE(l.out.SendClip(Header(), {OutPart{"fmt", "text/plain", 5, 0, &rt},
                                        OutPart{"file", "..\\..\\evil\\report.txt", 100000, 0, &r1},
                                        OutPart{"file", "other/dir/report.txt", 6, 0, &r2}}));
  Clip h = l.ReadHeader();
  auto got = l.in->ReceiveClip(h, staging_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->snapshot.parts.size(), 1u);
  EXPECT_EQ(got->snapshot.parts[0].format, "text/plain");
  EXPECT_EQ(Text(got->snapshot.parts[0]), "hello");
  ASSERT_EQ(got->snapshot.files.size(), 2u);
  for (const auto& f : got->snapshot.files) {
    EXPECT_EQ(f.name, "report.txt");
    EXPECT_FALSE(f.directory);
    // <staging>/clip-*/f-*/report.txt, each file in a directory of its own.
    fs::path p(f.path);
    EXPECT_EQ(p.parent_path().parent_path().string(), got->dir);
    EXPECT_EQ(p.parent_path().parent_path().parent_path().string(), staging_);
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("f-"));
    struct stat st {};
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(got->snapshot.files[0].path, got->snapshot.files[1].path);
  EXPECT_EQ(Slurp(got->snapshot.files[0].path), f1);
  EXPECT_EQ(Slurp(got->snapshot.files[1].path), f2);
  // Two levels up from the clip directory is root_, where a name followed literally would have put
  // the file.
  EXPECT_FALSE(fs::exists(root_ + "/evil"));
}

// The staging directory is created only when a part has to go to disk; a clip held wholly in
// memory leaves no trace there.
TEST_F(StagingTest, OnlyInMemoryPartsMakeNoDirectory) {
  Link l;
  MemoryReader rt(std::string_view("hi"));
  ASSERT_TRUE(l.out.SendClip(Header(), {OutPart{"fmt", "text/plain", 2, 0, &rt}}));
  Clip h = l.ReadHeader();
  auto got = l.in->ReceiveClip(h, staging_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dir, "");
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(StagingTest, StreamEndingInsideAFileLeavesNothing) {
  Link l;
  std::string f1 = Bytes(1000);
  MemoryReader r1(f1), r2(std::string_view("abc"));
  ASSERT_TRUE(l.out.SendClip(Header(), {OutPart{"file", "a.txt", 1000, 0, &r1}, OutPart{"file", "b.txt", 3, 0, &r2}}));
  // Removes two of b.txt's three bytes. By then a.txt has arrived whole, so the clean-up has to
  // take away a finished file as well as the partial one.
  l.sent.data.resize(l.sent.data.size() - 2);  // the connection is cut
  Clip h = l.ReadHeader();
  auto got = l.in->ReceiveClip(h, staging_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kUnexpectedEOF));
  EXPECT_EQ(Entries(staging_), 0u);
}

// Records the largest single read it was asked for.
class RecordingReader final : public Reader {
 public:
  explicit RecordingReader(std::string data) : data_(std::move(data)), m_(data_) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    largest = std::max(largest, p.size());
    return m_.Read(p);
  }
  // Must be declared before m_, which is initialised from it.
  std::string data_;
  MemoryReader m_;
  size_t largest = 0;
};

TEST_F(StagingTest, AnnouncedSizesAreNotTrustedForBuffers) {
  // 64 MiB announced, 1,000 bytes sent: memory follows what arrived.
  Clip h = Header();
  // The third field is the announced size, here the largest allowed for a text part. A receiver
  // that sized its buffer by it would ask for far more than 65536 bytes in one read.
  h.parts = {PartMeta{"fmt", "text/plain", kMaxFmtPart}};
  RecordingReader r(Bytes(1000));
  auto got = ReadClipBody(r, h, staging_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kUnexpectedEOF));
  EXPECT_LE(r.largest, 65536u);
}

TEST_F(StagingTest, KnownStagedLengthReadsTextPartsAtTheirWholeSize) {
  // A body staged on this device: its length is known, so each text part
  // that fits in it gets one buffer of its exact size (no doubling slack);
  // what does not fit, or a length of 0, grows with what arrives. Whatever
  // the known length, the bytes and the errors are those of the plain read.
  const std::string a = Bytes(300000, 'a'), b = Bytes(70001, 'b');
  // 300000 + 70001 = 370001. With 300010 known, the first part takes 300000 and leaves 10, too few
  // for the second. With 299999 known, even the first does not fit.
  const int64_t both = static_cast<int64_t>(a.size() + b.size());
  struct Case {
    const char* name;
    int64_t known;
    size_t sent;        // bytes the reader really holds
    bool exact_a, exact_b;  // each part's buffer exactly its size
  } cases[] = {
      {"both known", both, a.size() + b.size(), true, true},
      {"only the first fits", static_cast<int64_t>(a.size()) + 10, a.size() + b.size(), true, false},
      {"neither fits", static_cast<int64_t>(a.size()) - 1, a.size() + b.size(), false, false},
      {"unknown", 0, a.size() + b.size(), false, false},
      {"known but cut short", both, a.size() + 5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip h = Header();
    h.parts = {PartMeta{"fmt", "text/plain", static_cast<int64_t>(a.size())},
               PartMeta{"fmt", "text/html", static_cast<int64_t>(b.size())}};
    SteppedReader r((a + b).substr(0, c.sent), 65536);
    auto got = ReadClipBody(r, h, staging_, c.known);
    // In the cut case 300005 bytes arrive: all of the first part and 5 of the second. A known
    // length must not hide that, so the error is the usual one and the buffer flags go unused.
    if (c.sent < a.size() + b.size()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kUnexpectedEOF));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->snapshot.parts.size(), 2u);
    // Each text is read into the buffer its content keeps (`held`).
    ASSERT_TRUE(got->snapshot.parts[0].held && got->snapshot.parts[1].held);
    EXPECT_TRUE(got->snapshot.parts[0].data.empty() && got->snapshot.parts[1].data.empty());
    const std::string& pa = *got->snapshot.parts[0].held;
    const std::string& pb = *got->snapshot.parts[1].held;
    EXPECT_EQ(pa, a);
    EXPECT_EQ(pb, b);
    if (c.exact_a) {
      // Capacity, not size, tells the two paths apart: a buffer reserved once at the exact size
      // has no slack, one grown as data arrives does.
      EXPECT_EQ(pa.capacity(), a.size());
    } else {
      EXPECT_GT(pa.capacity(), a.size());
    }
    if (c.exact_b) {
      EXPECT_EQ(pb.capacity(), b.size());
    }
  }
}

// Hands out one byte per read and scribbles over the rest of the space it is
// offered (a reader may write anywhere in it); a zero found there on a later
// read means the receiver zero-filled that space again before reading.
class TricklingScribbler final : public Reader {
 public:
  explicit TricklingScribbler(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return 0;
    if (pos_ >= data_.size()) return Fail(kEOF);
    // The first read is left out because a fresh buffer may well be zeroed. From then on the space
    // was filled with 0xA5, so zeros in it were written by the receiver.
    if (reads_++ > 0) zeroed += static_cast<size_t>(std::count(p.begin(), p.end(), 0));
    std::fill(p.begin(), p.end(), 0xA5);
    p[0] = static_cast<uint8_t>(data_[pos_++]);
    return 1;
  }
  size_t zeroed = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

TEST_F(StagingTest, TrickledBodyIsNotZeroFilledOnEveryRead) {
  // 8 KiB sent one byte at a time: filling the free space before each read
  // would zero ~32 MiB; the receiver may zero at most its one read buffer.
  const std::string body = Bytes(8192);
  Clip h = Header();
  h.parts = {PartMeta{"fmt", "text/plain", static_cast<int64_t>(body.size())}};
  TricklingScribbler r(body);
  auto got = ReadClipBody(r, h, staging_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->snapshot.parts.size(), 1u);
  EXPECT_EQ(Text(got->snapshot.parts[0]), body);
  // Refilling the shrinking free space before each later read would count 8191 + 8190 + ... + 1,
  // about 33.5 million zeros.
  EXPECT_LE(r.zeroed, kConnBufferSize);
}

TEST_F(StagingTest, InvalidHeaderIsRefusedBeforeAnythingIsCreated) {
  Clip h = Header();
  // One part too many, each valid on its own and with its one byte present in the stream, so the
  // count is the only ground for refusal.
  h.parts = std::vector<PartMeta>(kMaxParts + 1, PartMeta{"file", "x", 1});
  MemoryReader r(std::string(kMaxParts + 1, 'x'));
  auto got = ReadClipBody(r, h, staging_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "wire: too many parts");
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(StagingTest, FramedBodyRoundTrip) {
  Link l;
  std::string text = Bytes(70000), file = Bytes(200000, 'F'), img = Bytes(3000, 'I');
  // The readers return pieces that do not line up with chunk sizes, down to 7 bytes at a time, so
  // the sender has to cope with short reads.
  SteppedReader rt(text, 1000), rf(file, 50000), ri(img, 7);
  ASSERT_TRUE(l.out.SendClipFramed(runtime::Context::Background(), Header(),
                                   {OutPart{"fmt", "text/plain", 70000, 0, &rt},
                                    OutPart{"file", "/abs/path/data.bin", 200000, 0, &rf},
                                    OutPart{"image", "image/jpeg", 3000, 0, &ri}}));
  ASSERT_TRUE(l.out.WriteJSON(Ping{"next"}.ToJson()));
  Clip h = l.ReadHeader();
  auto got = l.in->ReceiveClip(h, staging_);
  ASSERT_TRUE(got) << got.error().Text();
  // Text and images go to snapshot.parts and files to snapshot.files, so the image, sent third, is
  // parts[1]. Like a file it is staged on disk and read through its path.
  ASSERT_EQ(got->snapshot.parts.size(), 2u);
  EXPECT_EQ(got->snapshot.parts[0].Bytes().size(), 70000u);
  EXPECT_EQ(got->snapshot.parts[1].format, "image/jpeg");
  EXPECT_EQ(Slurp(got->snapshot.parts[1].path), img);
  ASSERT_EQ(got->snapshot.files.size(), 1u);
  EXPECT_EQ(got->snapshot.files[0].name, "data.bin");
  EXPECT_EQ(Slurp(got->snapshot.files[0].path), file);
  std::string raw;
  EXPECT_EQ(*l.in->ReadRaw(raw), "ping");
}

TEST_F(StagingTest, FramedPartLongerThanAnnouncedIsRefused) {
  Clip h = Header();
  h.framed = true;
  h.parts = {PartMeta{"file", "a", 3}};
  // The framing itself is valid; only the announced size of 3 is exceeded. The length words alone
  // therefore do not bound a part, and the receiver must also hold it to its header.
  std::string wire = Word(5) + "abcde" + Word(0);
  MemoryReader r(wire);
  StringWriter w;
  Conn c(r, w);
  auto got = c.ReceiveClip(h, staging_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "wire: part is longer than announced");
  EXPECT_EQ(Entries(staging_), 0u);
}

TEST_F(StagingTest, FramedCancelMidFileLeavesNothing) {
  Clip h = Header();
  h.framed = true;
  h.parts = {PartMeta{"file", "a", 10}};
  // Four of ten bytes arrive before the cancel word. The receiver must report the cancel as such,
  // not as a short stream, and remove the file it had begun.
  std::string wire = Word(4) + "abcd" + Word(kCancelWord);
  MemoryReader r(wire);
  StringWriter w;
  Conn c(r, w);
  auto got = c.ReceiveClip(h, staging_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kClipCancelled));
  EXPECT_EQ(Entries(staging_), 0u);
}

}  // namespace
}  // namespace kivo::wire
