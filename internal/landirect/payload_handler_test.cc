/*
 * Runs the handler without a transport: Do builds a request, calls ServeHTTP directly and returns
 * a Recorder with all that was written. The fixture keeps file contents in a map and builds the
 * Source's functions over it, so a test can make a file fail to open, fail its check, or change
 * while being read by setting a member. Tests that replace the entries must call Make again,
 * because the handler works on its own copy. Expected digests and records are computed from the
 * same map.
 */
#include "internal/landirect/payload_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "internal/blake3/blake3.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

// 32 hexadecimal digits, the one length NewHandler accepts; RefusedArguments drops the first to
// get a bad id.
constexpr char kID[] = "00112233445566778899aabbccddeeff";
constexpr char kToken[] = "tok";
const std::string kBase = std::string("/v1/transfers/") + kID;

// Collects an answer. Headers and trailers are kept apart, so a test can tell whether an error
// came before the data or after it. WriteOwned is not overridden, so large buffers take the base
// class's path.
struct Recorder : ResponseWriter {
  int status = 0;
  HeaderList headers, trailers;
  std::string body;
  void SetHeader(std::string n, std::string v) override { headers.emplace_back(std::move(n), std::move(v)); }
  void WriteHeader(int s) override {
    // The first status stays, so a second WriteHeader can't hide what was sent first.
    if (status == 0) status = s;
  }
  bool Write(std::span<const uint8_t> d) override {
    // Data written without a status counts as 200.
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return true;
  }
  void SetTrailer(std::string n, std::string v) override { trailers.emplace_back(std::move(n), std::move(v)); }
};

// Reads from a string it does not own, which must outlive it; here that is a value in the
// fixture's data_.
class MemFile : public ReadAtCloser {
 public:
  MemFile(const std::string* data, std::function<void()> after_read) : data_(data), after_read_(std::move(after_read)) {}
  Result<size_t> ReadAt(std::span<uint8_t> out, int64_t off) override {
    size_t o = static_cast<size_t>(off);
    // An offset at or past the end reads 0 bytes, which Copy takes as a file that fell short.
    size_t n = o >= data_->size() ? 0 : std::min(out.size(), data_->size() - o);
    std::copy_n(data_->data() + o, n, out.data());
    // Runs after the bytes were copied, so the reader gets the old content and only the next
    // verify sees the change.
    if (after_read_) after_read_();
    return n;
  }

 private:
  const std::string* data_;
  std::function<void()> after_read_;
};

// A payload in memory: a directory "d" with files, some large.
class HandlerTest : public ::testing::Test {
 protected:
  // Seven entries around the size limits: file 3 is exactly one chunk, file 4 one byte more, file
  // 5 empty. Together they hold 12 + 4194304 + 4194305 + 0 + 5 + 5 = 8388631 bytes.
  void SetUp() override {
    Add({1, "d", 0, 0, 0, true}, "");
    Add({2, "d/small.txt", 0, 7, 0644, false}, "hello, world");
    Add({3, "d/exact", 0, 7, 0644, false}, std::string(kChunkSize, 'e'));
    Add({4, "d/big", 0, 7, 0644, false}, std::string(kChunkSize + 1, 'b'));
    Add({5, "d/empty", 0, 7, 0644, false}, "");
    Add({6, "d/other.txt", 0, 7, 0644, false}, "other");
    Add({7, "d/third.txt", 0, 7, 0644, false}, "third");
    Make();
  }
  void Add(Entry e, std::string data) {
    // The size comes from the data, so the 0 in the entries passed in is only a placeholder.
    e.size = static_cast<int64_t>(data.size());
    entries_.push_back(e);
    data_[e.id] = std::move(data);
  }
  // Builds a new handler from entries_. The functions capture the fixture and read its members at
  // call time, so changes to changed_ or unopenable_ work without another Make.
  void Make() {
    Source s;
    s.entries = entries_;
    s.open = [this](const runtime::Context&, uint32_t id) -> Result<std::unique_ptr<ReadAtCloser>> {
      // Fails the open while verify still passes, which reaches the second failure branch of
      // CheckedSource.
      if (unopenable_.contains(id)) return Fail(Error::New("gone"));
      return std::unique_ptr<ReadAtCloser>(std::make_unique<MemFile>(&data_.at(id), [this, id] {
        if (change_on_read_ == id) changed_.insert(id);
      }));
    };
    s.verify = [this](const runtime::Context&, uint32_t id) -> Status {
      if (changed_.contains(id)) return Fail(Error::New("changed"));
      return Ok();
    };
    s.verified_progress = [this](int64_t v) { progress_ = v; };
    s.activity = [this] { activity_++; };
    // The result is used unchecked, so the entries a test adds must be valid.
    handler_ = std::move(*NewHandler(kID, kToken, std::move(s)));
  }
  Recorder Do(std::string method, std::string path, HeaderList extra = {}, std::string body = "",
              bool auth = true) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (auth) r.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
    // Extra headers are appended, not replaced: with auth false a test supplies its own
    // authorization, and a header given twice arrives twice.
    for (auto& h : extra) r.headers.push_back(h);
    r.body = std::move(body);
    Recorder w;
    handler_->ServeHTTP(r, w);
    return w;
  }
  // "0" is the lowest value accepted, for tests that don't care about progress.
  static HeaderList Verified(std::string v = "0") { return {{"x-kivo-verified-bytes", std::move(v)}}; }

  std::vector<Entry> entries_;
  std::map<uint32_t, std::string> data_;
  std::set<uint32_t> unopenable_, changed_;
  // 0 means no file, as the index refuses an entry with id 0.
  uint32_t change_on_read_ = 0;
  // Starts at -1 so that a reported 0 can be told from no report.
  int64_t progress_ = -1;
  std::atomic<int> activity_{0};
  std::shared_ptr<Handler> handler_;
};

TEST_F(HandlerTest, TokenIsCheckedBeforeAnythingElse) {
  // No header, wrong case in the token, a trailing space, wrong case in the scheme, and no scheme
  // at all.
  const HeaderList cases[] = {
      {},
      {{"authorization", "Bearer TOK"}},
      {{"authorization", "Bearer tok "}},
      {{"authorization", "bearer tok"}},
      {{"authorization", "tok"}},
  };
  for (const auto& h : cases) {
    EXPECT_EQ(Do("GET", kBase + "/manifest?cursor=0&limit=1", h, "", false).status, 401);
    // A path that no route knows still gives 401 and not 404, which shows that the token is
    // checked before the routing.
    EXPECT_EQ(Do("GET", "/nowhere", h, "", false).status, 401);
  }
}

TEST_F(HandlerTest, RoutesAndMethods) {
  EXPECT_EQ(Do("POST", kBase + "/manifest?cursor=0&limit=1").status, 404);
  EXPECT_EQ(Do("GET", kBase + "/batch").status, 404);
  EXPECT_EQ(Do("PUT", kBase + "/files/4/chunks/0", Verified()).status, 404);
  // A well-formed id of another transfer fails on the prefix.
  EXPECT_EQ(Do("GET", "/v1/transfers/ffffffffffffffffffffffffffffffff/manifest?cursor=0&limit=1").status, 404);
  EXPECT_EQ(Do("GET", kBase + "/files/4/chunk/0", Verified()).status, 404);
  EXPECT_EQ(Do("GET", kBase + "/files/x/chunks/0", Verified()).status, 404);
  EXPECT_EQ(Do("GET", kBase + "/files/99/chunks/0", Verified()).status, 404);
  EXPECT_EQ(Do("HEAD", kBase + "/files/1/chunks/0").status, 404);  // a directory
  // 2^32 + 1 doesn't fit a file id and is refused while parsing.
  EXPECT_EQ(Do("GET", kBase + "/files/4294967297/chunks/0", Verified()).status, 404);
}

TEST_F(HandlerTest, ManifestPages) {
  struct Case {
    const char* query;
    int status;
  };
  // With seven entries, cursor 7 is the last one allowed and 8 is refused. A limit of 1001 is
  // refused here, while ManyPages uses 1000.
  const Case bad[] = {{"cursor=0", 400},          {"cursor=0&limit=0", 400}, {"cursor=0&limit=1001", 400},
                      {"cursor=-1&limit=1", 400}, {"cursor=8&limit=1", 400}, {"limit=1", 400},
                      {"cursor=x&limit=1", 400}};
  for (const auto& c : bad) EXPECT_EQ(Do("GET", kBase + "/manifest?" + c.query).status, c.status) << c.query;
  auto first = Do("GET", kBase + "/manifest?cursor=0&limit=2");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(HeaderValue(first.headers, "content-type"), "application/json");
  auto page = DecodeManifestPage(first.body);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].path, "d");  // sorted by path
  EXPECT_EQ(page->entries[1].path, "d/big");
  EXPECT_EQ(page->next_cursor, 2);
  auto end = Do("GET", kBase + "/manifest?cursor=7&limit=5");
  // At the end the page is empty and next_cursor is left out, since the encoder omits a 0.
  EXPECT_EQ(end.body, "{\"entries\":[]}\n");
}

TEST_F(HandlerTest, ManyPages) {
  entries_.clear();
  data_.clear();
  Add({1, "root", 0, 0, 0, true}, "");
  // Adding 100000 gives all names the same length, so they sort in the order of their ids.
  for (uint32_t i = 2; i <= 2500; i++) Add({i, "root/f" + std::to_string(100000 + i), 0, 0, 0644, false}, "x");
  Make();
  std::vector<int64_t> cursors;
  size_t total = 0;
  int64_t cursor = 0;
  // 0 is both the first cursor and the sign of the last page, so the test has to come after the
  // request.
  do {
    auto page = DecodeManifestPage(Do("GET", kBase + "/manifest?cursor=" + std::to_string(cursor) + "&limit=1000").body);
    ASSERT_TRUE(page);
    total += page->entries.size();
    cursor = page->next_cursor;
    cursors.push_back(cursor);
  } while (cursor != 0);
  EXPECT_EQ(cursors, (std::vector<int64_t>{1000, 2000, 0}));
  EXPECT_EQ(total, 2500u);
}

TEST_F(HandlerTest, ChunksAroundTheFourMiBBoundary) {
  EXPECT_EQ(Do("GET", kBase + "/files/3/chunks/0", Verified()).status, 404);  // exactly 4 MiB: batches only
  // HEAD is answered for a file whose GET was just refused.
  auto head = Do("HEAD", kBase + "/files/3/chunks/0");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(HeaderValue(head.headers, "x-chunk-blake3"), blake3::Hex(blake3::Hash(data_[3])));
  EXPECT_TRUE(head.body.empty());

  // File 4 has 4194305 bytes, so chunk 1 starts at 4194304 and holds the single last byte.
  auto c1 = Do("GET", kBase + "/files/4/chunks/1", Verified("12"));
  EXPECT_EQ(c1.status, 200);
  EXPECT_EQ(c1.body, "b");
  EXPECT_EQ(HeaderValue(c1.headers, "trailer"), "X-Chunk-Blake3, X-Kivo-Error");
  EXPECT_EQ(HeaderValue(c1.trailers, "x-chunk-blake3"), blake3::Hex(blake3::Hash("b")));
  EXPECT_EQ(progress_, 12);
  // Still 1 although a HEAD came before: only data that was sent counts as activity.
  EXPECT_EQ(activity_, 1);
  auto c0 = Do("GET", kBase + "/files/4/chunks/0", Verified());
  EXPECT_EQ(c0.body.size(), static_cast<size_t>(kChunkSize));
  // (4194305 - 1) / 4194304 + 1 = 2 chunks, so index 2 is the first that doesn't exist.
  EXPECT_EQ(Do("GET", kBase + "/files/4/chunks/2", Verified()).status, 404);
  EXPECT_EQ(Do("GET", kBase + "/files/4/chunks/-1", Verified()).status, 404);

  // An empty file has one chunk of no bytes, so its digest can be asked for like any other.
  auto empty = Do("HEAD", kBase + "/files/5/chunks/0");
  EXPECT_EQ(HeaderValue(empty.headers, "x-chunk-blake3"), blake3::Hex(blake3::Hash("")));
  EXPECT_EQ(Do("HEAD", kBase + "/files/5/chunks/1").status, 404);
}

TEST_F(HandlerTest, VerifiedBytesHeader) {
  int64_t total = 0;
  for (const auto& [id, d] : data_) total += static_cast<int64_t>(d.size());
  // The value may be at most the payload's total, so total + 1 is the first refused and total
  // itself passes below. The last case has 20 digits, which passes the length test of ParseDecimal
  // and is stopped by its bound.
  const HeaderList bad[] = {
      {},
      {{"x-kivo-verified-bytes", "1"}, {"x-kivo-verified-bytes", "1"}},
      {{"x-kivo-verified-bytes", "+1"}},
      {{"x-kivo-verified-bytes", ""}},
      {{"x-kivo-verified-bytes", std::to_string(total + 1)}},
      {{"x-kivo-verified-bytes", "99999999999999999999"}},
  };
  for (const auto& h : bad) {
    EXPECT_EQ(Do("GET", kBase + "/files/4/chunks/1", h).status, 400);
    // Chunks and batches use the same check, so each bad header is tried on both.
    EXPECT_EQ(Do("POST", kBase + "/batch", h, "{\"file_ids\":[2]}").status, 400);
  }
  EXPECT_EQ(Do("GET", kBase + "/files/4/chunks/1", Verified(std::to_string(total))).status, 200);
}

TEST_F(HandlerTest, SourceChangesAreNeverServedAsTheOffer) {
  unopenable_.insert(4);
  auto gone = Do("GET", kBase + "/files/4/chunks/0", Verified());
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(HeaderValue(gone.headers, "x-kivo-error"), "source_changed");
  unopenable_.clear();
  change_on_read_ = 4;  // changes while its chunk is read
  auto during = Do("GET", kBase + "/files/4/chunks/0", Verified());
  // The status was sent before the read, so the change shows only in the trailer, and the digest
  // is missing.
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(HeaderValue(during.trailers, "x-kivo-error"), "source_changed");
  EXPECT_EQ(HeaderValue(during.trailers, "x-chunk-blake3"), "");
  // The GET left file 4 marked as changed. Without this the HEAD would fail at the first verify;
  // now it reads the chunk, marks the file again and fails at the second.
  changed_.clear();
  auto head = Do("HEAD", kBase + "/files/4/chunks/1");
  // A HEAD sends its status after the second verify, so it can still answer 409.
  EXPECT_EQ(head.status, 409);
  EXPECT_EQ(HeaderValue(head.headers, "x-chunk-blake3"), "");
}

TEST_F(HandlerTest, BatchRecords) {
  auto r = Do("POST", kBase + "/batch", Verified("5"), "{\"file_ids\":[6,5,2]}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(HeaderValue(r.headers, "trailer"), "X-Kivo-Error");
  std::string want;
  // Records come in the order of the request, not by id or path. File 5 is empty, so its record is
  // a head followed directly by a digest.
  for (uint32_t id : {6u, 5u, 2u}) {
    auto head = EncodeBatchHead({id, 0, data_[id].size()});
    want.append(head.begin(), head.end());
    want += data_[id];
    auto d = blake3::Hash(data_[id]);
    want.append(d.begin(), d.end());
  }
  EXPECT_EQ(r.body, want);
  EXPECT_TRUE(r.trailers.empty());
  EXPECT_EQ(progress_, 5);

  // The second of three cannot be opened: one whole record, one refusal,
  // nothing more, and the trailer.
  unopenable_.insert(6);
  auto partial = Do("POST", kBase + "/batch", Verified(), "{\"file_ids\":[2,6,7]}");
  std::string expect;
  auto h2 = EncodeBatchHead({2, 0, data_[2].size()});
  expect.append(h2.begin(), h2.end());
  expect += data_[2];
  auto d2 = blake3::Hash(data_[2]);
  expect.append(d2.begin(), d2.end());
  // Status 1 with size 0 is the refusal, followed by 32 zero bytes; file 7 gets no record at all.
  auto h6 = EncodeBatchHead({6, 1, 0});
  expect.append(h6.begin(), h6.end());
  expect += std::string(32, '\0');
  EXPECT_EQ(partial.body, expect);
  EXPECT_EQ(HeaderValue(partial.trailers, "x-kivo-error"), "source_changed");
}

TEST_F(HandlerTest, BatchBodiesThatAreRefused) {
  entries_.clear();
  data_.clear();
  Add({1, "r", 0, 0, 0, true}, "");
  // Seven files of 3 MiB, each small enough for a batch, so that only their sum can be too large.
  for (uint32_t i = 2; i <= 8; i++) Add({i, "r/" + std::to_string(i), 0, 0, 0644, false}, std::string(3 << 20, 'x'));
  Add({20, "r/big", 0, 0, 0644, false}, std::string(kChunkSize + 1, 'x'));
  Make();
  std::string many = "{\"file_ids\":[2";
  // Makes 257 ids with the first one.
  for (int i = 0; i < 256; i++) many += ",2";
  many += "]}";
  // Among them an unknown member, a duplicate, a directory, a file too large for a batch, two JSON
  // values in one body and an unknown id.
  const std::string bad[] = {
      "{\"file_ids\":[2],\"more\":1}", many, "{\"file_ids\":[2,2]}", "{\"file_ids\":[1]}", "{\"file_ids\":[20]}",
      "{\"file_ids\":[2,3,4,5,6,7]}",  // 18 MiB
      "{\"file_ids\":[2]} {\"file_ids\":[3]}", "{\"file_ids\":[99]}",
  };
  for (const auto& b : bad) EXPECT_EQ(Do("POST", kBase + "/batch", Verified(), b).status, 400) << b.substr(0, 40);
  // Five files make 15 MiB and pass, where six made 18 MiB and were refused.
  EXPECT_EQ(Do("POST", kBase + "/batch", Verified(), "{\"file_ids\":[2,3,4,5,6]}").status, 200);  // 15 MiB
}

// Starts from a Source that is accepted and spoils one thing at a time, so each refusal has a
// single cause.
TEST(PayloadHandler, RefusedArguments) {
  Source ok;
  ok.entries = {{1, "a", 1, 0, 0644, false}};
  // Returning null is enough, as NewHandler only tests that open is set and doesn't call it.
  ok.open = [](const runtime::Context&, uint32_t) -> Result<std::unique_ptr<ReadAtCloser>> { return nullptr; };
  ok.verify = [](const runtime::Context&, uint32_t) -> Status { return Ok(); };
  EXPECT_TRUE(NewHandler(kID, kToken, ok));
  EXPECT_TRUE(NewHandler(std::string(kID).substr(1), kToken, ok).error().Is(kErrInvalidPayload));
  EXPECT_TRUE(NewHandler(kID, "", ok).error().Is(kErrInvalidPayload));
  Source no_open = ok;
  no_open.open = nullptr;
  EXPECT_TRUE(NewHandler(kID, kToken, no_open).error().Is(kErrInvalidPayload));
  Source bad_entries = ok;
  // The path is new but the id 1 is taken, which ManifestIndex::Add refuses.
  bad_entries.entries.push_back({1, "b", 1, 0, 0644, false});
  EXPECT_TRUE(NewHandler(kID, kToken, bad_entries).error().Is(kErrInvalidPayload));
}

}  // namespace
}  // namespace kivo::landirect
