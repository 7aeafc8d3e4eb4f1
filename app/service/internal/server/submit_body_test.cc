#include "app/service/internal/server/submit_body.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "internal/base/heap_count_testutil_test.h"
#include "internal/encoding/encoding.h"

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
