// Received content, actions and clipboard operations of the node, over an
// engine whose road and plug-in slots are test doubles and a recording
// clipboard bridge.
#include <gtest/gtest.h>

#include "app/service/internal/host/builtins_testutil_test.h"
#include "app/service/internal/host/node.h"
#include "engine/content/content_store.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"
#include "internal/wire/stream.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
const runtime::Context kBg = runtime::Context::Background();

// A road with nothing in flight: apart from the list of received entries, each method answers
// empty or does nothing.
class ReceivedRoad final : public engine::RoadSlot {
 public:
  std::vector<engine::Operation> OperationsLocked(int64_t, runtime::Duration) override { return {}; }
  // The time argument is ignored, so entries do not expire by themselves in these tests. The list
  // stays until a test replaces it.
  std::vector<engine::ReceivedContent> ReceivedLocked(int64_t) override { return received; }
  std::optional<engine::ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
  // Tests replace this inside Engine().WithRoad, so that the engine notices the change and
  // publishes the new entries.
  std::vector<engine::ReceivedContent> received;
};

// Stands in for the plug-ins: it records each run request and answers with a result the test has
// set beforehand.
class Actions final : public engine::PluginSlot {
 public:
  std::vector<std::string> SyncBackendIDs(const std::vector<engine::PluginInstance>&) override { return {}; }
  Result<std::vector<engine::PluginInstance>> FromLua(const std::vector<engine::LuaPluginSpec>&) override {
    return std::vector<engine::PluginInstance>{};
  }
  Status Load(const runtime::Context&, const std::vector<engine::PluginInstance>&) override { return Ok(); }
  void StartEnrichment(const runtime::Context&) override {}
  void StopEnrichment() override {}
  void NotifyObservers(std::string_view) override {}
  void Close(const runtime::Context&) override {}
  // The key is not looked at, so any action name works. Since the request is recorded first, an
  // empty runs list proves that a call was refused before it reached the plug-in slot.
  Result<engine::RunActionResult> RunAction(const runtime::Context&, const engine::RunActionRequest& req) override {
    runs.push_back(req);
    return result;
  }
  Result<std::vector<engine::ActionSummary>> ListActions() override {
    return std::vector<engine::ActionSummary>{{.key = "p/a", .plugin_id = "p", .title = "Upper"}};
  }
  std::vector<engine::RunActionRequest> runs;
  // Default-constructed it names no history item, which is the case where ExecuteActionRun returns
  // without loading one.
  engine::RunActionResult result;
};

// Records what the node asks of the desktop, with one list per operation, so a test can tell a
// restore from an apply and check that a refused call left no trace.
class Bridge final : public ClipboardBridge {
 public:
  // Off by default; the restore test switches it on to get past the node's refusal without a
  // clipboard.
  bool Attached() const override { return attached; }
  Result<clip::Snapshot> Read(const runtime::Context&) override { return board; }
  Status Send(const runtime::Context&, const clip::Snapshot& s) override {
    sent.push_back(s);
    return Ok();
  }
  Status UseHistory(const runtime::Context&, const std::string& id) override {
    used.push_back(id);
    return Ok();
  }
  Result<nlohmann::json> RestoreHistory(const runtime::Context&, const std::string& id,
                                        const std::string& request_id) override {
    // Recorded before the refusal below, so a refused restore still counts as an entry in the
    // list.
    restored.push_back(id + "@" + request_id);
    // The id "refused" is a magic value that lets a test see how an error from the bridge travels
    // back to the caller.
    if (id == "refused") return Fail(engine::NewErr(engine::kConflict, "restore request_id already names another item"));
    return nlohmann::json{{"local_applied", true}, {"sync_disposition", "no_targets"}};
  }
  Result<nlohmann::json> QuickOpen(const runtime::Context&, const std::string& id, const std::string& key,
                                   const api::ActionInput&) override {
    opened.push_back(key + "@" + id);
    // The target here is "url", whereas the node's own quick opener answers "uri". The answer
    // therefore shows which of the two handled the request.
    return nlohmann::json{{"host_open", {{"target", "url"}}}};
  }
  // What Read hands back; tests set it directly to play the user's clipboard.
  clip::Snapshot board;
  std::vector<clip::Snapshot> sent;
  std::vector<std::string> used, opened, restored;
  bool attached = false;
};

// The engine's least content slot, with leases on received content that
// are counted: what is taken, read and released.
class LeasingContent final : public engine::ContentSlot {
 public:
  // The real least slot does the history and file cache work. Only the three lease methods are
  // replaced, so the node can start and commit items as usual.
  explicit LeasingContent(runtime::Clock& clock) : least_(engine::NewLeastContent(clock)) {}
  void BindHost(engine::HistoryHost& h) override { least_->BindHost(h); }
  Result<std::vector<std::string>> OpenHistory(const std::string& dir, store::Store& db, int64_t budget,
                                               const engine::HistoryCleanupSettings& c, int64_t now) override {
    return least_->OpenHistory(dir, db, budget, c, now);
  }
  std::vector<std::string> SweepExpired(int64_t now) override { return least_->SweepExpired(now); }
  Status OpenFileCache(const std::string& dir, store::Store& db) override { return least_->OpenFileCache(dir, db); }
  bool HasFileCache() const override { return least_->HasFileCache(); }
  void DeferStartupCleanup() override { least_->DeferStartupCleanup(); }
  void StartupCleanup() override { least_->StartupCleanup(); }
  void SetCleanupSettingsLocked(const engine::HistoryCleanupSettings& c) override {
    least_->SetCleanupSettingsLocked(c);
  }
  void CleanupHistory() override { least_->CleanupHistory(); }
  void EnforceStorageBudget() override { least_->EnforceStorageBudget(); }
  void ReapFileCache() override { least_->ReapFileCache(); }
  void DropAll() override { least_->DropAll(); }

  // Accepts any content id, so a test needs no stored content. Leases are numbered from 1 in the
  // order taken: the first is lease-1, the next lease-2.
  Result<engine::ContentHandle> RetainContent(const runtime::Context&, std::string_view id) override {
    base::MutexLock l(mu);
    ++taken;
    return engine::ContentHandle{.content = {.id = std::string(id)}, .lease_id = "lease-" + std::to_string(taken)};
  }
  Result<std::unique_ptr<engine::PartByteReader>> ReadContent(const runtime::Context&, std::string_view,
                                                              size_t index) override {
    // The lease has been counted by this time, which gives the case where content is retained but
    // its part cannot be opened.
    if (fail_read) return Fail(engine::NewErr(engine::kSourceChanged, "the part changed"));
    class Bytes final : public engine::PartByteReader {
     public:
      explicit Bytes(std::string s) : s_(std::move(s)) {}
      Result<size_t> Read(std::span<uint8_t> out) override {
        // Once all bytes are handed out the difference is 0, and a read of 0 marks the end. For
        // "part 1" and a 16-byte buffer the first read gives 6 and the next 0.
        size_t n = std::min(out.size(), s_.size() - at_);
        std::copy_n(s_.data() + at_, n, out.data());
        at_ += n;
        return n;
      }

     private:
      std::string s_;
      size_t at_ = 0;
    };
    // The text names the index asked for, so a test can see that the right part was opened.
    return std::unique_ptr<engine::PartByteReader>(std::make_unique<Bytes>("part " + std::to_string(index)));
  }
  Status ReleaseContent(const runtime::Context&, std::string_view lease) override {
    base::MutexLock l(mu);
    // Kept in order and without removing duplicates, so a lease released twice would show up as an
    // extra entry.
    released.push_back(std::string(lease));
    return Ok();
  }
  // Guards the lease counts. ReleaseContent takes it too, so a test must not hold it while a
  // reader is being destroyed.
  base::Mutex mu;
  int taken GUARDED_BY(mu) = 0;
  std::vector<std::string> released GUARDED_BY(mu);
  // Not guarded by mu: a test sets it between calls, before the open that should fail.
  bool fail_read = false;

 private:
  std::unique_ptr<engine::ContentSlot> least_;
};

// A started node over a temporary directory with the doubles plugged in. With leasing set, the
// content slot is the counting one; otherwise the node uses its own and the content pointer stays
// null.
struct ReceivedFixture {
  explicit ReceivedFixture(bool leasing = false) {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    // Nothing can be tested without settings, so this aborts the whole run instead of failing one
    // test.
    if (!m) std::abort();
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    // A raw pointer: cfg keeps ownership and has to outlive the node.
    o.settings = cfg.get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
    // The instance is captured by value, because the local variable is gone once the constructor
    // returns while the callback lives on in the node.
    o.service_info = [in] { return in; };
    auto r = std::make_unique<ReceivedRoad>();
    // The raw pointer is taken before ownership moves into the options. It lets tests steer the
    // double, and is good only as long as the node is alive.
    road = r.get();
    auto p = std::make_unique<Actions>();
    actions = p.get();
    o.engine_seams.slots.road = std::move(r);
    o.engine_seams.slots.plugins = std::move(p);
    o.neighbours.builtins = testing::BuiltinsWithoutPeerPlugin();
    if (leasing) {
      auto c = std::make_unique<LeasingContent>(runtime::SystemClock());
      content = c.get();
      o.engine_seams.slots.content = std::move(c);
    }
    // Shared rather than moved, so the fixture keeps its own hold on the bridge alongside the
    // node.
    bridge = std::make_shared<Bridge>();
    o.neighbours.clipboard = bridge;
    auto n = Node::Open(kBg, std::move(o));
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      // A constructor cannot return a failure, so node stays null here. That is why each test
      // using the fixture first asserts f.node.
      return;
    }
    node = std::move(*n);
    EXPECT_TRUE(node->Start(kBg));
  }
  ~ReceivedFixture() {
    // Closes the node while the config, the directory and the bridge still exist; the members are
    // destroyed only after this body. A node that failed to open is skipped.
    if (node) (void)node->Close(kBg);
  }
  // A stored item with one part of `mime`.
  std::string Commit(const std::string& mime, const std::string& bytes) {
    engine::HistoryCommit c;
    engine::CommitPart p;
    p.kind = "representation";
    p.mime = mime;
    // The size is taken from the bytes and reused as the item's total, so the two always agree for
    // this single part.
    p.size = static_cast<int64_t>(bytes.size());
    p.bytes = std::make_shared<const std::string>(bytes);
    c.parts.push_back(p);
    c.total_bytes = p.size;
    // Anything that is not an image is stored as text, which is enough for the two types used
    // here.
    c.item_type = mime.starts_with("image/") ? "image" : "text";
    c.origin.kind = "local_system";
    auto r = node->Engine().CommitHistory(kBg, c);
    EXPECT_TRUE(r) << r.error().Text();
    // On failure the test is marked failed and an empty id comes back, so a caller that depends on
    // the id can stop there.
    return r ? r->history_id : "";
  }
  // Members are destroyed in reverse order, so node, declared last, goes before the config manager
  // and the directory it uses. Keep node at the end.
  TestDir dir;
  std::unique_ptr<localconfig::Manager> cfg;
  LeasingContent* content = nullptr;
  ReceivedRoad* road = nullptr;
  Actions* actions = nullptr;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<Node> node;
};

std::optional<api::Refusal> Refusal(const Error& e) { return api::AsRefusal(e); }

// Sets no path, so the summary works from the inline bytes.
clip::Part Text(std::string s) { return {.format = "text/plain", .data = std::vector<uint8_t>(s.begin(), s.end())}; }

// Covers each known ability word and one unknown word, which has to land on unavailable like the
// default branch.
TEST(NodeReceived, ApplyAbilityDecidesTheCode) {
  struct Case {
    std::string ability, code;
  };
  // The words are written out rather than taken from the engine's constants, so a change to a
  // constant's value fails here. An empty code marks the one ability that passes.
  for (const Case& c : std::vector<Case>{{"available", ""},
                                         {"unsupported", "unsupported"},
                                         {"permission_required", "permission_denied"},
                                         {"unavailable", "unavailable"},
                                         {"something_else", "unavailable"}}) {
    auto s = CheckApplyAbility(c.ability);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << c.ability;
      continue;
    }
    ASSERT_FALSE(s) << c.ability;
    EXPECT_EQ(s.error().FindCoded()->code(), c.code) << c.ability;
    EXPECT_EQ(s.error().FindCoded()->message(), "desktop adapter request failed");
  }
}

// Walks through the order of choice: files, then image, then text, then the first format, then
// empty.
TEST(NodeReceived, SummaryOfASnapshot) {
  clip::Snapshot empty;
  EXPECT_EQ(ClipboardSummary(empty), "empty");
  clip::Snapshot one;
  one.files = {{.name = "a.txt", .path = "/x/a.txt"}};
  EXPECT_EQ(ClipboardSummary(one), "file a.txt");
  one.files.push_back({.name = "b", .path = "/x/b"});
  EXPECT_EQ(ClipboardSummary(one), "2 files");
  clip::Snapshot img;
  // The text part stands first, yet the image is reported. Having no path, it is measured by its 7
  // bytes of data.
  img.parts = {Text("x"), {.format = "image/png", .data = std::vector<uint8_t>(7)}};
  EXPECT_EQ(ClipboardSummary(img), "image (7 bytes)");
  // With a path set the size field takes over: the 7 bytes of data are still there, but 9000 is
  // shown.
  img.parts[1].path = "/staged";
  img.parts[1].size = 9000;
  EXPECT_EQ(ClipboardSummary(img), "image (9000 bytes)");
  clip::Snapshot text;
  text.parts = {Text("say \"hi\"")};
  EXPECT_EQ(ClipboardSummary(text), "text \"say \\\"hi\\\"\"");
  // The é takes two bytes, so this is 42 bytes but 41 characters. The cut falls before the z, at
  // byte 41, and keeps the é whole as character 40; counting bytes would have split it.
  text.parts = {Text(std::string(39, 'a') + "éz")};  // 41 characters
  EXPECT_EQ(ClipboardSummary(text), "text \"" + std::string(39, 'a') + "é\"…");
  clip::Snapshot other;
  // Neither an image nor plain text, so the bare format name is all that is shown.
  other.parts = {{.format = "text/html"}};
  EXPECT_EQ(ClipboardSummary(other), "text/html");
}

// Reads a mixed clipboard and an empty one, then sets text, sets a file, and runs the refusals
// that must send nothing.
TEST(NodeReceived, ClipboardViewAndSettingIt) {
  ReceivedFixture f;
  ASSERT_TRUE(f.node);
  // Two plain-text parts around an HTML one show that each format is listed in order, duplicates
  // included, while the text field holds the later text.
  f.bridge->board.parts = {Text("first"), {.format = "text/html"}, Text("second")};
  f.bridge->board.files = {{.name = "f", .path = "/tmp/f"}};
  auto v = f.node->Clipboard(kBg);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->text, "second");
  EXPECT_EQ(v->formats, (std::vector<std::string>{"text/plain", "text/html", "text/plain"}));
  EXPECT_EQ(v->files, (std::vector<std::string>{"/tmp/f"}));
  f.bridge->board = {};
  v = f.node->Clipboard(kBg);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->summary, "empty");
  EXPECT_TRUE(v->formats.empty());

  // Text wins over paths; the paths are not even looked at.
  ASSERT_TRUE(f.node->SetClipboard(kBg, {std::string("hello"), {"/does/not/exist"}}));
  // The missing path given with the text caused no refusal, which shows it was never checked.
  ASSERT_EQ(f.bridge->sent.size(), 1u);
  EXPECT_EQ(f.bridge->sent[0].parts.size(), 1u);
  EXPECT_TRUE(f.bridge->sent[0].files.empty());

  // Five bytes on disk, matching the size of 5 expected below, which the node gets from stat
  // rather than from the caller.
  fsutil::testing::WriteFile(f.dir / "note.txt", "12345");
  ASSERT_TRUE(f.node->SetClipboard(kBg, {std::nullopt, {f.dir / "note.txt"}}));
  ASSERT_EQ(f.bridge->sent.size(), 2u);
  ASSERT_EQ(f.bridge->sent[1].files.size(), 1u);
  EXPECT_EQ(f.bridge->sent[1].files[0].name, "note.txt");
  EXPECT_EQ(f.bridge->sent[1].files[0].size, 5);
  EXPECT_TRUE(f.bridge->sent[1].parts.empty());

  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  const std::string dirpath = f.dir.path();
  const std::string missing = f.dir / "missing";
  // No text and no files, a directory, and a path that does not exist: one case for each refusal
  // in SetClipboard.
  for (const Case& c : std::vector<Case>{{{}, "nothing to set"},
                                         {{dirpath}, dirpath + " is not a regular file"},
                                         {{missing}, "stat " + missing + ": No such file or directory"}}) {
    auto s = f.node->SetClipboard(kBg, {std::nullopt, c.files});
    ASSERT_FALSE(s) << c.message;
    auto r = Refusal(s.error());
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->reason, "");
  }
  // Still the two successful sends from above, so none of the refused requests reached the bridge.
  EXPECT_EQ(f.bridge->sent.size(), 2u);
}

// Follows the branches of ExecuteActionRun in turn: quick open, refused apply, a result without an
// item, and a result with one.
TEST(NodeReceived, ActionsRunThroughTheEngineOrTheQuickOpener) {
  ReceivedFixture f;
  ASSERT_TRUE(f.node);
  // The full stop after the address is deliberate: the quick opener is expected to leave it out of
  // the value it returns.
  const std::string id = f.Commit("text/plain", "see https://example.org/a.");
  ASSERT_FALSE(id.empty());

  // A quick-open action is the host's own: it answers an effect read from
  // the item and never reaches the clipboard bridge or a plug-in.
  auto open = f.node->ExecuteActionRun(kBg, id, "host.open/url", {});
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_TRUE(open->quick_open);
  EXPECT_EQ((*open->quick_open)["host_open"], (nlohmann::json{{"target", "uri"}, {"value", "https://example.org/a"}}));
  EXPECT_TRUE(f.bridge->opened.empty());
  EXPECT_TRUE(f.actions->runs.empty());
  // A quick-open key that is not enabled fails within the same branch. It does not fall through to
  // the plug-ins, although they would accept any key.
  auto off = f.node->ExecuteActionRun(kBg, id, "host.open/app", {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "host quick open action is disabled");

  // The service's host cannot apply (no adapter): refused before anything runs.
  auto refused = f.node->ExecuteActionRun(kBg, id, "p/a", {.apply = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().FindCoded()->code(), "unavailable");
  EXPECT_EQ(refused.error().FindCoded()->message(), "desktop adapter request failed");
  // Had the ability check come after the run, the request would be recorded here.
  EXPECT_TRUE(f.actions->runs.empty());

  // A result that names no item: no item and no clipboard write.
  f.actions->result.submission.phase = "committed";
  auto none = f.node->ExecuteActionRun(kBg, id, "p/a", {});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->item);
  EXPECT_EQ(none->submission.phase, "committed");
  // Only one run is recorded, because the quick opens and the refused apply never reached the
  // slot.
  ASSERT_EQ(f.actions->runs.size(), 1u);
  EXPECT_EQ(f.actions->runs[0].request_id.size(), 24u);  // drawn when absent
  EXPECT_EQ(f.actions->runs[0].history_id, id);

  // The canned result now names the committed item, so the node has a real entry to load after the
  // run.
  f.actions->result.history_id = id;
  auto named = f.node->ExecuteActionRun(kBg, id, "p/a", {.request_id = "r-1"});
  ASSERT_TRUE(named) << named.error().Text();
  ASSERT_TRUE(named->item);
  EXPECT_EQ(named->item->id, id);
  EXPECT_EQ(f.actions->runs[1].request_id, "r-1");
  // Apply was not asked for in the runs that went through, so producing an item must not touch the
  // clipboard.
  EXPECT_TRUE(f.bridge->used.empty());

  auto listed = f.node->Actions(kBg);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, "Upper");
}

TEST(NodeReceived, PlainTextChecksComeBeforeAnyWrite) {
  ReceivedFixture f;
  ASSERT_TRUE(f.node);
  // The bytes are no real picture; the plain-text check looks only at the part's type.
  const std::string image = f.Commit("image/png", "\x89PNG....");
  // This host cannot apply either, so getting the reason "plain" shows that the plain-text check
  // runs before the ability check.
  auto s = f.node->ApplyPlainTextHistory(kBg, "r", image);
  ASSERT_FALSE(s);
  auto r = Refusal(s.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "plain");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->message, "history item has no plain-text representation");
  const std::string text = f.Commit("text/plain", "plain");
  // Called directly, because through ApplyPlainTextHistory its success would be hidden by the
  // ability refusal that follows.
  EXPECT_TRUE(f.node->checkPlainTextHistory(kBg, text));
  // A text item still needs a host that can apply.
  auto t = f.node->ApplyPlainTextHistory(kBg, "r", text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().FindCoded()->message(), "desktop adapter request failed");
  // The path without the plain-text step is stopped by the same ability check.
  EXPECT_FALSE(f.node->UseHistoryLocal(kBg, text));
  EXPECT_TRUE(f.bridge->used.empty());
}

// A restore and a plain use of a history item are both the desktop
// bridge's restore, under the caller's request id or one of the node's own;
// without a clipboard the engine's refusal says why.
TEST(NodeReceived, HistoryRestoresAndUsesGoThroughTheBridgesRestore) {
  ReceivedFixture f;
  ASSERT_TRUE(f.node);
  EXPECT_TRUE(f.node->Offers(server::OptionalSet::kRestoreHistory));
  const std::string text = f.Commit("text/plain", "restore me");
  // The bridge is not attached yet. A stored item is then refused as unavailable, while the
  // unknown id below is still reported as not found.
  auto off = f.node->RestoreHistory(kBg, text, "req-1");
  ASSERT_FALSE(off);
  EXPECT_EQ(api::ReasonOf(off.error()), engine::kUnavailable);
  EXPECT_EQ(api::ReasonOf(f.node->RestoreHistory(kBg, "nope", "req-1").error()), engine::kNotFound);
  EXPECT_TRUE(f.bridge->restored.empty());

  f.bridge->attached = true;
  auto r = f.node->RestoreHistory(kBg, text, "req-1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["sync_disposition"], "no_targets");
  // No item with this id is stored, so the conflict can only come from the bridge, and its code
  // must reach the caller unchanged.
  auto refused = f.node->RestoreHistory(kBg, "refused", "req-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(api::ReasonOf(refused.error()), engine::kConflict);
  ASSERT_TRUE(f.node->UseHistory(kBg, text));
  // The successful restore, the refused one and the plain use: the bridge records all three.
  ASSERT_EQ(f.bridge->restored.size(), 3u);
  EXPECT_EQ(f.bridge->restored[0], text + "@req-1");
  const std::string own = f.bridge->restored[2];
  ASSERT_TRUE(own.starts_with(text + "@"));
  // Drops the item id and the @ in front, leaving only the request id the node drew for itself.
  const std::string id = own.substr(text.size() + 1);
  // The same form as an action's drawn request id: 24 lowercase hex digits.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_TRUE(f.bridge->used.empty()) << "a use is a restore, not an apply";
}

// First the empty list and the refusals, then a part read from the real content store, with its
// lease count checked at each stage.
TEST(NodeReceived, ReceivedEntriesAndTheirParts) {
  ReceivedFixture f;
  ASSERT_TRUE(f.node);
  auto empty = f.node->ReceivedEntries(kBg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  engine::ReceivedContent r;
  r.receipt_id = "rc-1";
  r.content.id = "c-1";
  // One part only, so index 0 is in range and 1 is already past the end.
  r.content.parts = {{.kind = "representation", .mime = "text/plain", .size = 3}};
  // As the road changes its entries: under the engine's lock, which marks the
  // published state out of date.
  f.node->Engine().WithRoad([&](const engine::RoadView&) { f.road->received = {r}; });
  auto list = f.node->ReceivedEntries(kBg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);

  struct Case {
    std::string receipt;
    int index;
    std::string message;
  };
  // All three refusals share status and reason; only the message tells a missing receipt from a
  // bad index.
  for (const Case& c : std::vector<Case>{{"rc-x", 0, "receipt expired or absent"},
                                         {"rc-1", 1, "no such part"},
                                         {"rc-1", -1, "no such part"}}) {
    auto p = f.node->OpenReceivedPart(kBg, c.receipt, c.index);
    ASSERT_FALSE(p) << c.message;
    auto ref = Refusal(p.error());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->message, c.message);
    EXPECT_EQ(ref->status, 404);
    EXPECT_EQ(ref->reason, "not_found");
  }
  // A part in range reaches the engine's content leases over the real
  // content store: content that is not this engine's is gone.
  auto p = f.node->OpenReceivedPart(kBg, "rc-1", 0);
  ASSERT_FALSE(p);
  // The id c-1 was never imported into the store, so the index passes but retaining the content
  // fails.
  EXPECT_EQ(p.error().FindCoded()->code(), "resource_expired");

  // Content the store holds is read under a lease of its own, which goes
  // with the reader.
  engine::content::ContentStore* store = f.node->ExternalImportStore();
  ASSERT_NE(store, nullptr);
  const std::string text = "two parts", html = "<b>two</b>";
  // The readers view the two strings rather than owning them, so the strings must stay alive
  // through the import.
  wire::MemoryReader text_rd{std::string_view(text)}, html_rd{std::string_view(html)};
  engine::content::ContentInput in;
  in.Representations = {{"text/plain", static_cast<int64_t>(text.size()), &text_rd},
                        {"text/html", static_cast<int64_t>(html.size()), &html_rd}};
  // The import returns a lease of its own, which keeps the content in the store until it is
  // released near the end of the test.
  auto h = store->ImportContent(kBg, in);
  ASSERT_TRUE(h) << h.error().Text();
  // The road holds a copy of the entry, so changing r has no effect until it is assigned again
  // under the lock below.
  r.content.id = h->Content.ID;
  r.content.parts = {{.kind = "representation", .mime = "text/plain", .size = static_cast<int64_t>(text.size())},
                     {.kind = "representation", .mime = "text/html", .size = static_cast<int64_t>(html.size())}};
  // As the road changes its entries: under the engine's lock, which marks the
  // published state out of date.
  f.node->Engine().WithRoad([&](const engine::RoadView&) { f.road->received = {r}; });
  {
    auto part = f.node->OpenReceivedPart(kBg, "rc-1", 1);
    ASSERT_TRUE(part) << part.error().Text();
    EXPECT_EQ(part->mime, "text/html");
    // One lease from the import and one taken for this reader.
    EXPECT_EQ(store->LeaseCount(), 2u);
    std::string got;
    // Smaller than the 10 bytes of the HTML part, so the content arrives in several reads that
    // have to be joined.
    std::vector<uint8_t> buf(4);
    for (;;) {
      auto n = part->reader->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      // A read of 0 bytes is the end of the part, not an error.
      if (*n == 0) break;
      got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, html);
  }
  EXPECT_EQ(store->LeaseCount(), 1u) << "the read's lease went with its reader";
  // This was the last lease, and with it the content leaves the store, as the zero count on the
  // next line shows.
  ASSERT_TRUE(store->ReleaseContent(kBg, h->LeaseID));
  EXPECT_EQ(store->ContentCount(), 0u);
}

// Uses the counting content slot to check the three ways out: no lease taken, a lease released
// with its reader, and a lease released after a failed open.
TEST(NodeReceived, APartIsReadUnderALeaseThatEveryEndReleases) {
  ReceivedFixture f(true);
  ASSERT_TRUE(f.node);
  engine::ReceivedContent r;
  r.receipt_id = "rc-1";
  r.content.id = "c-1";
  // The size of 6 matches what the double serves: "part 0" and "part 1" are six characters each.
  r.content.parts = {{.kind = "representation", .mime = "text/plain", .name = "a", .size = 6},
                     {.kind = "representation", .mime = "image/png", .size = 6}};
  // As the road changes its entries: under the engine's lock, which marks the
  // published state out of date.
  f.node->Engine().WithRoad([&](const engine::RoadView&) { f.road->received = {r}; });

  // An index equal to the number of parts takes no lease.
  ASSERT_FALSE(f.node->OpenReceivedPart(kBg, "rc-1", 2));
  {
    base::MutexLock l(f.content->mu);
    EXPECT_EQ(f.content->taken, 0);
  }
  {
    // Takes the first lease; p owns the reader and so holds that lease to the end of this block.
    auto p = f.node->OpenReceivedPart(kBg, "rc-1", 1);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->mime, "image/png");
    EXPECT_EQ(p->size, 6);
    std::vector<uint8_t> buf(16);
    auto n = p->reader->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "part 1");
    // Declared after p, so the lock is dropped before p's reader is destroyed. That destructor
    // calls ReleaseContent, which takes the same mutex.
    base::MutexLock l(f.content->mu);
    EXPECT_TRUE(f.content->released.empty());  // held while the reader lives
  }
  {
    base::MutexLock l(f.content->mu);
    // The block above has ended and destroyed the reader, and exactly its lease came back.
    EXPECT_EQ(f.content->released, (std::vector<std::string>{"lease-1"}));
  }
  // A part that cannot be opened: the lease goes back at once.
  f.content->fail_read = true;
  auto bad = f.node->OpenReceivedPart(kBg, "rc-1", 0);
  ASSERT_FALSE(bad);
  // The error from opening the part reaches the caller; giving the lease back does not replace it.
  EXPECT_EQ(bad.error().FindCoded()->code(), "source_changed");
  base::MutexLock l(f.content->mu);
  // The failed open had already taken lease-2, and it was returned without a reader ever existing.
  EXPECT_EQ(f.content->released, (std::vector<std::string>{"lease-1", "lease-2"}));
}

}  // namespace
}  // namespace kivo::host
