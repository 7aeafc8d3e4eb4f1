#include "app/service/internal/server/submit_body.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "internal/encoding/encoding.h"

// Counts the heap bytes this thread holds while `counting` is set, and the
// most it held at once: what decoding a body costs beside the body itself.
namespace {
thread_local bool counting = false;
thread_local size_t held = 0, peak = 0;

// Every plain form is replaced (never the aligned ones), so whatever form
// allocates, the matching form frees.
void* Allocate(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && counting) {
    held += malloc_usable_size(p);
    peak = std::max(peak, held);
  }
  return p;
}
void Release(void* p) noexcept {
  if (p != nullptr && counting) held -= std::min(held, malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace kivo::server {
namespace {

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
  held = peak = 0;
  counting = true;
  auto got = DecodeSubmitBody(body);
  counting = false;
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LE(peak, text.size() + (256u << 10)) << "peak heap while decoding, besides the body";
  EXPECT_EQ(got->input.request_id, "r");
  EXPECT_TRUE(got->input.local_only);
  EXPECT_FALSE(got->input.device_ids.has_value());
  ASSERT_EQ(got->snapshot.parts.size(), 1u);
  EXPECT_TRUE(got->snapshot.parts[0].data == text);
  EXPECT_EQ(got->snapshot.copy_id, "c");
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
