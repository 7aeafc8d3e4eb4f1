#include "app/service/internal/server/submit_body.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/heap_count_testutil_test.h"
#include "app/service/internal/server/submit_stream.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::server {
namespace {

using ::kivo::base::testing::heap_count;

// An 8 MiB text is decoded from its body holding little more than the
// decoded bytes: no parsed copy of the base64 text, no copy of the
// decoded part. (Parsing the body into a JSON document first held the
// text's base64 twice over besides the decoded bytes.)
TEST(SubmitBody, ALargeTextIsDecodedStraightFromTheBody) {
  std::vector<uint8_t> text(8u << 20);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("abc def\n"[i % 8]);
  const std::string body = R"({"request_id":"r","local_only":true,"device_ids":null,)"
                           R"("snapshot":{"CopyID":"c","Parts":[{"Format":"text/plain","Data":")" +
                           encoding::Base64StdEncode(text) + R"("}]}})";
  heap_count.Start();
  auto got = DecodeSubmitBody(body);
  heap_count.Stop();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LE(heap_count.peak, text.size() + (256u << 10)) << "peak heap while decoding, besides the body";
  EXPECT_EQ(got->input.request_id, "r");
  EXPECT_TRUE(got->input.local_only);
  EXPECT_FALSE(got->input.device_ids.has_value());
  ASSERT_EQ(got->snapshot.parts.size(), 1u);
  EXPECT_TRUE(got->snapshot.parts[0].data == text);
  EXPECT_EQ(got->snapshot.copy_id, "c");
}

// How many of the whole pages of `s`'s buffer past its bytes are resident.
size_t ResidentTailPages(const std::string& s) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<uintptr_t>(s.data()) + s.size() + 1 + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity()) & ~(page - 1);
  if (to <= from) return 0;
  std::vector<unsigned char> in((to - from) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

std::string TextBody(std::string_view data, std::string_view before = "") {
  return R"({"request_id":"r","snapshot":{"Parts":[)" + std::string(before) +
         R"({"Format":"text/plain","Data":")" + std::string(data) + R"("}]}})";
}

// A body given up to its decoding holds a large part's data decoded in its
// own bytes: the part's buffer is the body's, and nothing besides it grows
// while decoding. A small part, one whose text needs unescaping, or one
// that is not most of the body is decoded into the part as before; a text
// that is no base64 is refused either way.
TEST(SubmitBody, ALargePartIsDecodedInTheBodysOwnBytes) {
  std::vector<uint8_t> text(4u << 20);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("xyz uvw\n"[i % 8]);
  const std::string data = encoding::Base64StdEncode(text);
  {
    std::string body = TextBody(data);
    const char* buffer = body.data();
    heap_count.Start();
    auto got = DecodeSubmitBodyInPlace(std::move(body));
    heap_count.Stop();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_LE(heap_count.peak, 64u << 10) << "peak heap while decoding, besides the body";
    ASSERT_EQ(got->snapshot.parts.size(), 1u);
    const clip::Part& p = got->snapshot.parts[0];
    ASSERT_TRUE(p.held);
    EXPECT_EQ(p.held->data(), buffer);
    // The body's pages past the decoded text went back to the system.
    EXPECT_GT(p.held->capacity() - p.held->size(), 1u << 20);
    EXPECT_EQ(ResidentTailPages(*p.held), 0u);
    EXPECT_TRUE(p.data.empty());
    EXPECT_TRUE(std::ranges::equal(p.Bytes(), text));
    EXPECT_EQ(p.format, "text/plain");
    EXPECT_EQ(got->input.request_id, "r");
    // The same record the body's plain decoding gives.
    auto plain = DecodeSubmitBody(TextBody(data));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->snapshot, got->snapshot);
    EXPECT_EQ(plain->snapshot.Hash(), got->snapshot.Hash());
  }
  // The same text with one of its characters written as a JSON escape.
  std::string escaped = data;
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(data[8]));
  escaped.replace(8, 1, hex);
  const struct {
    const char* name;
    std::string body;
  } copied[] = {
      {"small", TextBody("aGk=")},
      {"escaped", TextBody(escaped)},
      {"not most of the body", TextBody(data.substr(0, data.size() / 2), R"({"Format":"text/html","Data":")" +
                                                                           data.substr(0, data.size() / 2) + R"("},)")},
  };
  for (const auto& c : copied) {
    SCOPED_TRACE(c.name);
    auto got = DecodeSubmitBodyInPlace(c.body);
    auto plain = DecodeSubmitBody(c.body);
    ASSERT_TRUE(got && plain) << (got ? plain.error().Text() : got.error().Text());
    for (const auto& p : got->snapshot.parts) EXPECT_FALSE(p.held);
    EXPECT_EQ(got->snapshot, plain->snapshot);
  }
  for (const std::string& bad : {data.substr(0, data.size() - 1) + "*", "*" + data.substr(1), data + "A"}) {
    auto got = DecodeSubmitBodyInPlace(TextBody(bad));
    ASSERT_FALSE(got);
    EXPECT_FALSE(DecodeSubmitBody(TextBody(bad)));
  }
}

// A body made as it is read, never held whole: `head`, the base64 of
// `size` bytes of a pattern (the characters at the offsets `escapes` names
// written as JSON \u escapes), then `tail`, in pieces of at most `piece`
// bytes.
class MadeBody final : public BodySource {
 public:
  MadeBody(std::string head, size_t size, std::string tail, size_t piece, std::vector<size_t> escapes = {})
      : head_(std::move(head)), tail_(std::move(tail)), left_(size), piece_(piece), escapes_(std::move(escapes)) {
    std::sort(escapes_.rbegin(), escapes_.rend());  // later ones first: each leaves the earlier in place
  }

  // The byte at `i` of the pattern the data decodes to.
  static char At(size_t i) { return "Pasted logs? 0123456789 /"[i % 25]; }

  Result<std::string> ReadBody(size_t) override { return Fail(Error::New("read piece by piece")); }
  Result<size_t> ReadSome(std::span<char> out, size_t) override {
    if (pending_.empty()) Refill();
    const size_t n = std::min({out.size(), piece_, pending_.size() - at_});
    std::copy_n(pending_.data() + at_, n, out.data());
    at_ += n;
    if (at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
    }
    return n;
  }

 private:
  // The next part of the body: the head, then the data's text 3 KiB of
  // bytes at a time, then the tail.
  void Refill() {
    if (!head_.empty()) {
      pending_.swap(head_);
      return;
    }
    if (left_ == 0) {
      pending_.swap(tail_);
      return;
    }
    std::string bytes(std::min<size_t>(left_, 3072), '\0');
    for (char& c : bytes) c = At(made_++);
    left_ -= bytes.size();
    pending_ = encoding::Base64StdEncode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const size_t text_size = pending_.size();
    for (size_t offset : escapes_) {
      if (offset < text_at_ || offset >= text_at_ + text_size) continue;
      const size_t at = offset - text_at_;
      pending_.replace(at, 1, fmt::format("\\u{:04x}", static_cast<int>(pending_[at])));
    }
    text_at_ += text_size;
  }

  std::string head_, tail_, pending_;
  size_t at_ = 0, left_, made_ = 0, text_at_ = 0, piece_;
  std::vector<size_t> escapes_;
};

class NoReply final : public ResponseWriter {
 public:
  Fields& headers() override { return fields_; }
  bool Send(int, std::string_view) override { return true; }
  bool StartStream(int, std::optional<uint64_t>) override { return true; }
  bool Write(std::string_view) override { return true; }
  bool Finish(const std::vector<std::pair<std::string, std::string>>&) override { return true; }
  void CloseAfter() override {}
  void SetWriteDeadline(runtime::Duration) override {}
  bool started() const override { return false; }

 private:
  Fields fields_;
};

// Whether the `size` bytes of `fd` are MadeBody's pattern.
bool HoldsThePattern(int fd, size_t size) {
  std::vector<char> buf(1 << 20);
  size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<size_t>(i)] != MadeBody::At(at + static_cast<size_t>(i))) return false;
    }
    at += static_cast<size_t>(n);
  }
  return at == size;
}

// A 24 MiB text read a buffer at a time is decoded into its file holding
// a bounded amount of heap, whatever its size: the read buffer, the data's
// first MiB before it goes to its file and the bytes not yet written; the
// kept body is the small members only. Read in small pieces, with escapes
// cut across them, it decodes the same.
TEST(SubmitBody, ALargeStreamedTextIsDecodedIntoItsFileInBoundedMemory) {
  fsutil::testing::TestDir dir;
  constexpr size_t kText = 24u << 20;
  const std::string head = R"({"request_id":"r","snapshot":{"CopyID":"c","Parts":[{"Format":"text/plain","Data":")";
  const std::string tail = R"("}]},"local_only":true})";
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
    std::vector<size_t> escapes;
  } cases[] = {
      {"large, in the server's pieces", kText, 64u << 10, {}},
      // Five-byte pieces cut every six-character escape; one falls in the
      // data kept before it goes to its file, one just past, one later.
      {"escapes across small pieces", (3u << 20) / 2, 5, {4090, (1u << 20) + 2, (1u << 20) + 3, 2000001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MadeBody body(head, c.size, tail, c.piece, c.escapes);
    Request req;
    req.body = &body;
    NoReply w;
    heap_count.Start();
    auto staged = StageSubmitBody(req, w, 96u << 20, dir.path());
    heap_count.Stop();
    ASSERT_TRUE(staged) << staged.error().Text();
    if (c.size == kText) {
      EXPECT_LE(heap_count.peak, size_t{2} << 20) << "peak heap while reading the body";
    }
    ASSERT_TRUE(staged->decodable);
    ASSERT_EQ(staged->staged.size(), 1u);
    EXPECT_LT(staged->kept.size(), 256u);
    auto got = DecodeSubmitBodyInPlace(std::move(staged->kept), std::move(staged->staged));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->input.request_id, "r");
    EXPECT_TRUE(got->input.local_only);
    EXPECT_EQ(got->snapshot.copy_id, "c");
    ASSERT_EQ(got->snapshot.parts.size(), 1u);
    const clip::Part& p = got->snapshot.parts[0];
    EXPECT_EQ(p.format, "text/plain");
    ASSERT_TRUE(p.file);
    EXPECT_EQ(p.size, static_cast<int64_t>(c.size));
    EXPECT_TRUE(HoldsThePattern(p.file->get(), c.size));
    std::string pattern(c.size, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = MadeBody::At(i);
    EXPECT_EQ(p.sha256, cryptoutil::Sha256Hex(pattern));
  }
}

// The snapshot's JSON form reads back as the record it was written from,
// whatever the order of members and the white space between them.
TEST(SubmitBody, TheSnapshotFormRoundTrips) {
  clip::Snapshot s;
  s.source_application = sourceapp::Application{"linux", "org.x.Editor", "Editor", "", {0x89, 'P', 'N', 'G'}};
  s.copy_id = "copy-1";
  s.parts.push_back({"text/plain", {'a', ',', ']', '"'}, "", 0, ""});
  s.parts.push_back({"text/html", {}, "", 0, ""});
  s.files.push_back({"a, [b]", "/tmp/a, [b]", 12, false});
  // Escaped quotes, backslashes and control characters beside commas and
  // brackets.
  s.files.push_back({"q\"uo\\\"te,\n ]\\", "/tmp/\\\",\t[x]", 3, false});
  s.files.push_back({"dir", "/tmp/dir", 0, true});
  auto got = DecodeSnapshot(clip::EncodeJson(s));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, s);
  auto spaced = DecodeSnapshot("{\n \"Files\" : [ ] ,\n \"Parts\" : [ { \"Data\" : \"aGk=\" , \"Format\" : \"t\" } ]\n}");
  ASSERT_TRUE(spaced) << spaced.error().Text();
  ASSERT_EQ(spaced->parts.size(), 1u);
  EXPECT_EQ(spaced->parts[0].format, "t");
  auto empty = DecodeSnapshot("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
}

}  // namespace
}  // namespace kivo::server
