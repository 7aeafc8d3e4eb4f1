// The node's history operations over a real engine on a temporary profile:
// clips committed through the clipboard road come back as local API
// records, page by page, part by part, changed, found and deleted.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "internal/localapi/errors.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

// Fixture that gives each test its own node over a fresh temporary directory. Tests call the
// node's local API methods, or go below them to node_->Engine() and its db() when they need rows
// that the API itself would not create.
class NodeHistoryTest : public ::testing::Test {
 protected:
  // The settings manager is opened first because the node receives only a bare pointer to it. A
  // failed ASSERT leaves SetUp early with node_ still null, and GoogleTest then skips the test
  // body but still runs TearDown.
  void SetUp() override {
    auto m = localconfig::Manager::Open(dir_ / "config.toml");
    ASSERT_TRUE(m) << m.error().Text();
    cfg_ = std::move(*m);
    Options o;
    o.dir = dir_.path();
    o.settings = cfg_.get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir_.path(), .mode = "standalone"};
    // Captured by value: the node may ask for the instance record long after SetUp's local has
    // gone.
    o.service_info = [in] { return in; };
    auto n = Node::Open(Bg(), std::move(o));
    ASSERT_TRUE(n) << n.error().Text();
    node_ = std::move(*n);
    ASSERT_TRUE(node_->Start(Bg()));
  }
  // node_ is null when SetUp failed before the open, so the close has to be conditional.
  void TearDown() override {
    if (node_) (void)node_->Close(Bg());
  }

  // A text clip through the road, as a script would give it.
  std::string Clip(const std::string& text) {
    // Each clip gets a request id of its own, auto-1, auto-2 and so on. The counter starts again
    // with every test, as GoogleTest builds a new fixture object for each.
    auto r = node_->Engine().CommitAutomaticText(Bg(), fmt::format("auto-{}", ++n_), text);
    EXPECT_TRUE(r) << r.error().Text();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller gets an empty id.
    EXPECT_TRUE(r && !r->history_id.empty());
    return r ? r->history_id : std::string();
  }

  // Reads to the end and expects that end to arrive as the error kEOF. Any other error fails the
  // test, and the bytes read so far are returned so that the comparison shows how far it came.
  std::string ReadAll(PartReader& r) {
    std::string out;
    std::vector<uint8_t> buf(7);  // small, so reads take several turns
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(wire::kEOF)) << n.error().Text();
        break;
      }
      // Only the *n bytes of this turn count; the rest of the buffer may hold bytes of the turn
      // before. A 17-byte part needs at least three turns, such as 7, 7 and 3.
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the node
  // goes before the settings it points to, and both go before the directory their files lie in.
  TestDir dir_;
  std::unique_ptr<localconfig::Manager> cfg_;
  std::unique_ptr<Node> node_;
  int n_ = 0;
};

// An item another device sent is named after that device in pages and
// searches, as the roster names it.
TEST_F(NodeHistoryTest, ItemsOfAnotherDeviceCarryTheRostersName) {
  // The row is written straight into the store, since no peer is connected that could send it. The
  // device must be in the roster under the same id that the item carries, "phone-1", for the name
  // to be found.
  store::Store& db = node_->Engine().db();
  ASSERT_TRUE(db.devices().AddDevice("phone-1", store::Bytes{1, 2, 3}, "Pocket phone"));
  store::HistoryItem it;
  it.ID = "from-phone";
  it.Kind = "text";
  it.OriginKind = "peer";
  it.DeviceID = "phone-1";
  // One second after the epoch, so this item is far older than the clip committed below.
  it.CreatedMs = it.UpdatedMs = 1000;
  it.TotalBytes = 5;
  // The size given here, the item's TotalBytes and the five inline bytes have to agree, as this
  // insert does not pass through the commit that would otherwise work them out.
  it.Parts.push_back(store::HistoryPart{"rep", "text/plain", "", 5, store::Bytes{'h', 'e', 'l', 'l', 'o'}, "", "", ""});
  it.SearchDocs.push_back(store::SearchDocument{"hello", "hello", "", ""});
  it.SearchReady = true;
  ASSERT_TRUE(db.history().InsertHistory(it));
  const std::string own = Clip("a clip of this device");

  auto page = node_->ListHistory(Bg(), api::HistoryQuery{});
  ASSERT_TRUE(page) << page.error().Text();
  // Collected by id, so the check does not depend on the order in which the page lists the two
  // items.
  std::map<std::string, std::string> names;
  for (const auto& item : page->items) names[item.id] = item.device_name;
  EXPECT_EQ(names["from-phone"], "Pocket phone");
  EXPECT_EQ(names[own], "");
  // The single-item read is checked as well as the page: both have to look the name up in the
  // roster.
  auto item = node_->GetHistory(Bg(), "from-phone");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->device_name, "Pocket phone");
}

// Checks the fields of a full record first, then the single read, then paging and its refusals.
// The expected sizes are the byte lengths of the two texts: 10 for the first and 28 for the
// second.
TEST_F(NodeHistoryTest, ItemsAndPagesAreLocalApiRecords) {
  const std::string first = Clip("first clip");
  const std::string second = Clip("second clip, a little longer");

  auto page = node_->ListHistory(Bg(), api::HistoryQuery{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 2u);
  // Both items fit on one page under the default limit, and an empty cursor is how the end of the
  // list is told.
  EXPECT_TRUE(page->next_cursor.empty());
  EXPECT_GT(page->revision, 0u);
  // Pages run from newest to oldest, so the clip committed last is at index 0. Other tests here
  // rely on this when they take items[0] as the item just made.
  const api::HistoryItem& it = page->items[0];
  EXPECT_EQ(it.id, second);
  EXPECT_GT(it.revision, 0u);
  EXPECT_EQ(it.kind, "text");
  EXPECT_EQ(it.origin, "local_system");
  // A clip of this device carries neither a device id nor a name; only items of other devices do.
  EXPECT_TRUE(it.device_id.empty());
  EXPECT_TRUE(it.device_name.empty());
  EXPECT_EQ(it.tags, std::vector<std::string>{"builtin:text"});  // the classifier's kind tag
  ASSERT_EQ(it.parts.size(), 1u);
  EXPECT_TRUE(it.parts[0].available);
  EXPECT_EQ(it.parts[0].kind, "representation");
  EXPECT_EQ(it.parts[0].mime, "text/plain");
  EXPECT_EQ(it.parts[0].size, 28);
  EXPECT_EQ(it.total_bytes, 28);
  EXPECT_TRUE(it.sync_targets.empty());

  auto got = node_->GetHistory(Bg(), first);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->id, first);
  EXPECT_EQ(got->total_bytes, 10);

  // Pages of one, then a cursor refused under another filter.
  api::HistoryQuery q;
  q.limit = 1;
  auto p1 = node_->ListHistory(Bg(), q);
  ASSERT_TRUE(p1) << p1.error().Text();
  ASSERT_EQ(p1->items.size(), 1u);
  // One of two items was returned, so there must be a cursor to go on from.
  ASSERT_FALSE(p1->next_cursor.empty());
  q.cursor = p1->next_cursor;
  auto p2 = node_->ListHistory(Bg(), q);
  ASSERT_TRUE(p2) << p2.error().Text();
  ASSERT_EQ(p2->items.size(), 1u);
  EXPECT_EQ(p2->items[0].id, first);
  // q still holds the cursor issued for the unfiltered list; only the filter changes.
  q.kinds = {"image"};
  EXPECT_EQ(api::ReasonOf(node_->ListHistory(Bg(), q).error()), engine::kConflict);
  // Resetting the query drops the cursor and the image filter, so the limit of 201 is the one
  // thing left that can be refused.
  q = {};
  q.limit = 201;
  EXPECT_EQ(api::ReasonOf(node_->ListHistory(Bg(), q).error()), engine::kInvalidArgument);
  EXPECT_EQ(api::ReasonOf(node_->GetHistory(Bg(), "nope").error()), engine::kNotFound);
}

// Covers a part's metadata and bytes, closing its reader twice, and the refusals. The item has a
// single part, so index 0 is the only valid one.
TEST_F(NodeHistoryTest, PartsAreReadUnderALeaseTheReaderGivesBack) {
  const std::string id = Clip("bytes of the part");
  auto c = node_->HistoryContent(Bg(), id, 0);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->mime, "text/plain");
  EXPECT_EQ(c->size, 17);
  EXPECT_EQ(ReadAll(*c->reader), "bytes of the part");
  EXPECT_TRUE(c->reader->Close());
  EXPECT_TRUE(c->reader->Close());  // a second close is no error

  // The first index past the end. A negative index and an unknown item are refused with the same
  // code, so a caller cannot tell them apart by code alone.
  auto past = node_->HistoryContent(Bg(), id, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "not_found: no such part");
  EXPECT_EQ(node_->HistoryContent(Bg(), id, -1).error().code(), engine::kNotFound);
  EXPECT_EQ(node_->HistoryContent(Bg(), "nope", 0).error().code(), engine::kNotFound);
}

// Uses a reader of its own instead of a node, to count exactly how often the inner reader is
// closed and the lease callback runs.
TEST(PartReaderTest, ClosingOrDroppingReleasesTheLeaseOnce) {
  struct Inner final : wire::ReadCloser {
    explicit Inner(int& closes) : closes_(closes) {}
    Result<size_t> Read(std::span<uint8_t>) override { return Fail(Error::Of(wire::kEOF)); }
    // Counts the call and then fails, so the test sees both that the close was made and that its
    // result reaches the caller.
    Status Close() override {
      ++closes_;
      return Fail(Error::New("close failed"));
    }
    // A reference to the test's counter, because the PartReader owns and destroys this object
    // before the count is checked.
    int& closes_;
  };
  int closes = 0, releases = 0;
  {
    PartReader r(std::make_unique<Inner>(closes), [&] { ++releases; });
    // The reader's close result is answered; the lease goes all the same.
    EXPECT_FALSE(r.Close());
    // The second close answers success although the first one failed: nothing is left to do, and
    // the old error is not repeated. Leaving the block then runs the destructor, which must add
    // nothing, so both counters stay at 1.
    EXPECT_TRUE(r.Close());
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(releases, 1);
  { PartReader dropped(std::make_unique<Inner>(closes), [&] { ++releases; }); }
  // The second reader was never closed by hand. Its destructor closed the inner reader and gave
  // back the lease, taking both counters from 1 to 2; the close error has nobody to go to there.
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(releases, 2);
}

// Follows one item through its life. Update and delete both name the revision they were based on,
// and each successful change raises it, so a caller with an older copy gets a conflict instead of
// overwriting newer work.
TEST_F(NodeHistoryTest, UpdateDeleteAndSearch) {
  const std::string id = Clip("quarterly report draft");
  auto item = node_->GetHistory(Bg(), id);
  ASSERT_TRUE(item);

  api::HistoryUpdate u;
  u.revision = item->revision;
  // The given list replaces the item's tags as a whole: builtin:text is gone from the item
  // afterwards.
  u.tags = std::vector<std::string>{"work"};
  auto changed = node_->UpdateHistory(Bg(), id, u);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->tags, std::vector<std::string>{"work"});
  EXPECT_GT(changed->revision, item->revision);
  // The old revision no longer applies.
  EXPECT_EQ(api::ReasonOf(node_->UpdateHistory(Bg(), id, u).error()), engine::kConflict);
  // The tag list still offers builtin:text although no item carries it any more, next to the new
  // tag.
  auto tags = node_->ListHistoryTags(Bg());
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"builtin:text", "work"}));

  // The same request is run again after the delete, where it has to find nothing.
  engine::HistorySearchRequest s;
  s.Query.text_terms = {"quarterly"};
  auto found = node_->SearchHistory(Bg(), s);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].item.id, id);
  EXPECT_EQ(found->hits[0].item.tags, std::vector<std::string>{"work"});
  EXPECT_EQ(found->hits[0].preview.value("text", ""), "quarterly report draft");
  EXPECT_GT(found->history_revision, 0u);
  // The counting call takes several queries at once and answers one number for each, in an array;
  // one query with one match gives [1].
  auto counts = node_->HistoryApi().CountHistorySearches(
      Bg(), nlohmann::json::parse(R"({"queries":[{"text_terms":["quarterly"]}]})"));
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ((*counts)["counts"], nlohmann::json::array({1}));

  // item->revision is the revision from before the tag change, so it is stale here and the item
  // must survive. The next line deletes with the current one.
  EXPECT_EQ(api::ReasonOf(node_->DeleteHistory(Bg(), id, item->revision).error()), engine::kConflict);
  ASSERT_TRUE(node_->DeleteHistory(Bg(), id, changed->revision));
  EXPECT_EQ(api::ReasonOf(node_->GetHistory(Bg(), id).error()), engine::kNotFound);
  auto none = node_->SearchHistory(Bg(), s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
}

// What an enricher stored reaches the annotations route as it was stored:
// the payload's text is not parsed and written again, which would sort its
// keys ({"end":32,"start":26}) and respell its numbers.
TEST_F(NodeHistoryTest, AnnotationPayloadsKeepTheirStoredText) {
  const std::string id = Clip("a table of figures");
  // The second payload holds what a parse and rewrite with nlohmann::json would alter: key z
  // stands before a, 1.50 would become 1.5 and 2e3 would become 2000.0.
  const std::vector<std::string> payloads = {R"({"start":26,"end":32})", R"({"z":[1.50,2e3],"a":{"y":0,"x":-0}})"};
  store::SaveEnrichmentInput in;
  in.ItemID = id;
  in.PluginID = "acme.table";
  in.PluginVersion = "1.0.0";
  in.Status = "ok";
  in.NowMs = runtime::SystemClock().NowMs();
  for (size_t i = 0; i < payloads.size(); i++) {
    store::Annotation a;
    a.PluginID = in.PluginID;
    // Types t0.v1 and t1.v1 tell the two annotations apart, and the loop below expects them back
    // in the order they were saved.
    a.Type = fmt::format("t{}.v1", i);
    a.PluginVersion = in.PluginVersion;
    a.PayloadJSON.assign(payloads[i].begin(), payloads[i].end());
    in.Annotations.push_back(std::move(a));
  }
  auto saved = node_->Engine().db().enrichment().SaveEnrichment(in);
  ASSERT_TRUE(saved) << saved.error().Text();
  auto list = node_->HistoryApi().HistoryAnnotations(Bg(), id);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); i++) {
    EXPECT_EQ((*list)[i].type, fmt::format("t{}.v1", i));
    EXPECT_EQ((*list)[i].payload_json, payloads[i]);
  }
}

// On a fresh profile nothing is cached. The file list must then be an empty JSON array and not
// null, which would compare as different.
TEST_F(NodeHistoryTest, FileCacheStateIsTheCachesWithTheServicesOwnPlacement) {
  auto st = node_->FileCacheState(Bg());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->scope, "default_directory_only");
  EXPECT_EQ(st->stored_bytes, 0);
  EXPECT_EQ(st->files, api::Json::array());
  EXPECT_TRUE(st->custom_destination);
}

// Two refusals that must stay distinct: an existing item fails because the clipboard is
// unavailable, an unknown id because there is no such item.
TEST_F(NodeHistoryTest, UseHistoryKeepsTheEnginesRefusal) {
  const std::string id = Clip("to the clipboard");
  // The service's own engine cannot write a clipboard.
  auto st = node_->UseHistory(Bg(), id);
  ASSERT_FALSE(st);
  EXPECT_EQ(api::ReasonOf(st.error()), engine::kUnavailable);
  EXPECT_EQ(api::ReasonOf(node_->UseHistory(Bg(), "nope").error()), engine::kNotFound);
}

TEST_F(NodeHistoryTest, HistoryFolderAsksTheEngine) {
  const std::string text = Clip("no folder here");
  // A folder reference whose folder the service cannot reach: it has no
  // clipboard integration to reopen the host's reference with.
  engine::CommitPart p;
  p.kind = "file";
  p.mime = "application/vnd.kivo.directory-reference";
  p.name = "Projects";
  // The item holds only this reference and no bytes, so a request for the folder depends on the
  // reference being reopened.
  p.persistent_ref = "/home/u/Projects";
  p.version = "v1";
  engine::HistoryCommit c;
  c.parts = {p};
  c.item_type = "directory_reference";
  c.origin.kind = "local_system";
  auto folder = node_->Engine().CommitHistory(Bg(), c);
  ASSERT_TRUE(folder) << folder.error().Text();

  struct Case {
    std::string id;
    std::string_view code;
  };
  // One case for each way to fail: an item that is not a folder, a folder whose reference cannot
  // be opened, and an id that does not exist. The id is printed with each check, as the loop
  // shares its lines.
  for (const Case& k : std::vector<Case>{{text, engine::kInvalidArgument},
                                         {folder->history_id, engine::kSourceChanged},
                                         {"nope", engine::kNotFound}}) {
    auto r = node_->HistoryFolder(Bg(), k.id);
    ASSERT_FALSE(r) << k.id;
    EXPECT_EQ(api::ReasonOf(r.error()), k.code) << k.id << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace kivo::host

namespace kivo::host {
namespace {

// First a submission that succeeds and can be polled by its request id, then three that are
// refused before anything is committed.
TEST_F(NodeHistoryTest, HeadlessSubmissionsCommitThroughTheRoad) {
  api::SubmitInput in;
  in.request_id = "r1";
  in.local_only = true;
  auto r = node_->HeadlessApi().Submit(Bg(), in,
                                       *clip::DecodeJson(R"({"Parts":[{"Format":"text/plain","Data":"aGVsbG8="}]})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["phase"], "committed");
  auto page = node_->ListHistory(Bg(), api::HistoryQuery{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  // The record names what the submission made.
  EXPECT_EQ((*r)["history_id"], page->items[0].id);
  EXPECT_FALSE(r->value("item_id", "").empty());
  // Polling with the same request id must give the same two ids as the direct answer.
  auto polled = node_->HeadlessApi().Submission(Bg(), "r1");
  ASSERT_TRUE(polled);
  EXPECT_EQ((*polled)["history_id"], page->items[0].id);
  EXPECT_EQ((*polled)["item_id"], (*r)["item_id"]);
  EXPECT_EQ(page->items[0].origin, "explicit");
  EXPECT_EQ(page->items[0].total_bytes, 5);

  // Refusals the road never sees: a link, a relative path, an empty
  // snapshot; each is content that cannot be converted.
  std::filesystem::create_symlink(dir_ / "copied.txt", dir_ / "link.txt");
  struct Case {
    std::string snapshot;
    std::string_view code;
  } cases[] = {
      {R"({"Files":[{"Name":"link.txt","Path":")" + dir_ / "link.txt" + R"(","Size":1}]})", engine::kInvalidArgument},
      {R"({"Files":[{"Name":"a.txt","Path":"a.txt","Size":1}]})", engine::kInvalidArgument},
      {R"({})", engine::kInvalidArgument},
  };
  // Every bad submission gets a request id of its own, bad-1 to bad-3, so none is answered from
  // the record of another.
  int n = 0;
  for (const auto& c : cases) {
    api::SubmitInput bad;
    bad.request_id = fmt::format("bad-{}", ++n);
    bad.local_only = true;
    auto res = node_->HeadlessApi().Submit(Bg(), bad, *clip::DecodeJson(c.snapshot));
    ASSERT_FALSE(res) << c.snapshot;
    EXPECT_EQ(api::ReasonOf(res.error()), c.code) << c.snapshot << " " << res.error().Text();
    EXPECT_EQ(res.error().Text(), "invalid content") << c.snapshot;
  }
  // Still only the item of r1: the refused submissions left nothing in the history.
  EXPECT_EQ(node_->ListHistory(Bg(), api::HistoryQuery{})->items.size(), 1u);
}

// The item refers to the file at its path instead of holding its bytes, so reading it back works
// only while the file is unchanged.
TEST_F(NodeHistoryTest, ACopiedFileIsSubmittedByPathAndReadBack) {
  fsutil::testing::WriteFile(dir_ / "report.txt", "quarterly numbers");
  api::SubmitInput in;
  in.request_id = "file-1";
  in.local_only = true;
  clip::Snapshot snap;
  // 17 is the byte length of the text written above and comes back as the item's total_bytes.
  snap.files.push_back({"report.txt", dir_ / "report.txt", 17, false});
  auto r = node_->HeadlessApi().Submit(Bg(), in, std::move(snap));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["phase"], "committed");
  auto page = node_->ListHistory(Bg(), api::HistoryQuery{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  const auto& item = page->items[0];
  EXPECT_EQ(item.kind, "files");
  EXPECT_EQ(item.total_bytes, 17);
  auto part = node_->HistoryContent(Bg(), item.id, 0);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->name, "report.txt");
  std::string got;
  uint8_t buf[64];
  // The end of the part arrives as an error, so a failed read ends the loop too; a read cut short
  // shows up in the comparison that follows.
  while (true) {
    auto n = part->reader->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, "quarterly numbers");
  // Dropping the reader closes it and gives back its lease before the file is rewritten.
  part->reader.reset();
  // The file is lent, not copied: once it changed, the item no longer
  // reads as what was copied.
  fsutil::testing::WriteFile(dir_ / "report.txt", "QUARTERLY NUMBERS");
  // The new text is also 17 bytes long, so the size cannot give the change away. The modification
  // time is therefore set to a fixed, different value, which works however coarse the file
  // system's clock is; UTIME_OMIT leaves the access time alone.
  struct timespec later[2] = {{0, UTIME_OMIT}, {1'900'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "report.txt").c_str(), later, 0), 0);
  auto changed = node_->HistoryContent(Bg(), item.id, 0);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code(), engine::kSourceChanged) << changed.error().Text();
}

TEST_F(NodeHistoryTest, QuickOpenOfAReceivedFileAnswersItsPathUnlessItWouldRun) {
  // Commits one file as if another device had sent it. The bytes are handed over in memory and no
  // path is given, so the file a quick open shows has to come from the service's own storage.
  auto commit = [&](const std::string& name, const std::string& bytes) {
    engine::CommitPart p;
    p.kind = "file";
    p.mime = "application/octet-stream";
    p.name = name;
    p.size = static_cast<int64_t>(bytes.size());
    p.bytes = std::make_shared<const std::string>(bytes);
    engine::HistoryCommit c;
    c.parts = {p};
    // The item has a single part, so its total is that part's size.
    c.total_bytes = p.size;
    c.item_type = "files";
    c.origin.kind = "remote_device";
    auto r = node_->Engine().CommitHistory(Bg(), c);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->history_id : std::string();
  };
  const std::string doc = commit("notes.txt", "plain words");
  auto path = node_->historySourcePath(Bg(), doc);
  ASSERT_TRUE(path) << path.error().Text();
  auto open = node_->executeHostQuickOpen(Bg(), doc, "host.open/file");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ((*open)["host_open"]["target"], "file");
  auto reveal = node_->executeHostQuickOpen(Bg(), doc, "host.open/reveal");
  ASSERT_TRUE(reveal) << reveal.error().Text();
  EXPECT_EQ((*reveal)["host_open"]["target"], "reveal");
  // A script stays closed whatever it is called.
  const std::string script = commit("readme.txt", "#!/bin/sh\necho hi\n");
  // The name ends in .txt, but the content starts with #!, and that is enough to refuse it.
  auto refused = node_->executeHostQuickOpen(Bg(), script, "host.open/file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "source file cannot be opened directly");
  // A text item has no file to show.
  auto none = node_->executeHostQuickOpen(Bg(), Clip("just text"), "host.open/reveal");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "source file or directory is not available on disk");
}

// A file copied on this machine is lent where it lies: the quick open shows
// it there while it is still the one copied, and refuses once it changed.
TEST_F(NodeHistoryTest, QuickOpenShowsAFileCopiedHereWhereItLies) {
  fsutil::testing::WriteFile(dir_ / "report.txt", "quarterly numbers");
  // Submits one file and returns the id of the newest item, which is the one just made because
  // pages run newest first. It is empty when the listing fails or holds nothing.
  auto submit = [&](const std::string& rid, clip::File f) {
    api::SubmitInput in;
    in.request_id = rid;
    in.local_only = true;
    clip::Snapshot snap;
    snap.files.push_back(std::move(f));
    auto r = node_->HeadlessApi().Submit(Bg(), in, std::move(snap));
    EXPECT_TRUE(r) << r.error().Text();
    auto page = node_->ListHistory(Bg(), api::HistoryQuery{});
    return page && !page->items.empty() ? page->items[0].id : std::string();
  };
  // Folds success and refusal into one string, so each expectation compares target and path, or
  // the reason, in a single line.
  auto shown = [&](const std::string& id) -> std::string {
    auto r = node_->executeHostQuickOpen(Bg(), id, "host.open/reveal");
    if (!r) return "refused: " + r.error().Text();
    return (*r)["host_open"]["target"].get<std::string>() + " " + (*r)["host_open"]["value"].get<std::string>();
  };
  const std::string file = submit("reveal-file", {"report.txt", dir_ / "report.txt", 17, false});
  // The answer holds the resolved path, so the expected one is resolved too; the temporary
  // directory may itself be reached through a symbolic link.
  const std::string real = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(shown(file), "reveal " + real + "/report.txt");
  fsutil::testing::WriteFile(dir_ / "report.txt", "QUARTERLY NUMBERS");
  struct timespec later[2] = {{0, UTIME_OMIT}, {1'900'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "report.txt").c_str(), later, 0), 0);
  EXPECT_EQ(shown(file), "refused: source file or directory is not available on disk");
}

}  // namespace
}  // namespace kivo::host
