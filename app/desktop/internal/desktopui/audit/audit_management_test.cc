/*
 * Drives audit export, retention and clearing against a local test server and real files in
 * temporary directories. The file-level tests call exportAuditToPath or the export hook directly
 * and then inspect the result, the destination and any temporary siblings left behind. The
 * window-level tests start operations on a view, pump frames until exportSince or writeSince is
 * zero again, and only then look at toasts and state, because the outcome is applied by a
 * continuation on the view. Timing comes from a fake clock and from held server replies, so a test
 * can act in the middle of an operation without sleeping.
 */
#include "app/desktop/internal/desktopui/audit/audit_management.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/audit/audit_testutil_test.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopui {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Two records of 17 bytes each, newline included, so 34 bytes in all. Tests compare the finished
// file with this text byte for byte.
const std::string kBody = "{\"trace_id\":\"a\"}\n{\"trace_id\":\"b\"}\n";

// Builds a 200 reply whose outcome stands only in the trailer. With an empty `status` the trailer
// is still announced in the headers but never sent, which is how the "no receipt" case is made. A
// status other than "complete" is sent as given.
at::Reply ExportReply(const std::string& status = "complete") {
  std::vector<std::pair<std::string, std::string>> trailers;
  if (!status.empty()) trailers.emplace_back("Kivo-Audit-Export-Status", status);
  // The cut after 10 bytes falls inside the first record's key, so the file can equal kBody only
  // if the chunks are joined as raw bytes and not treated as whole lines.
  return at::ChunkedReply(200, {{"Content-Type", "application/x-ndjson"}, {"Trailer", "Kivo-Audit-Export-Status"}},
                          {kBody.substr(0, 10), kBody.substr(10)}, trailers);
}

// A file that cannot be opened reads as "", so comparing the result with non-empty text also
// proves that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in `dir` that a failed or finished export must not leave behind.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The prefix matches the temporary name that exportAuditToPath builds. Looking at one level is
    // enough, because that file is always created in the destination's own directory.
    if (n.rfind(".kivo-audit-", 0) == 0) out.push_back(n);
  }
  return out;
}

// One server, client and temporary directory for each test, with a background context that sets no
// deadline of its own.
struct ExportFixture {
  explicit ExportFixture(at::Handler h) : server(std::move(h)), client(server.path()) {}
  // Must stay declared before `client`: members are initialised in declaration order, and the
  // client's initialiser takes the server's path.
  at::TestServer server;
  api::Client client;
  fsutil::testing::TestDir dir;
  runtime::Context ctx = runtime::Context::Background();
};

TEST(AuditExportFile, WritesAPrivateFileThatReplacesAnOldOneInOneRename) {
  ExportFixture f([](const at::RecordedRequest&) { return ExportReply(); });
  const std::string dest = f.dir.path() + "/trail.jsonl";
  api::AuditListQuery q;
  q.trace_id = "t1";
  auto got = exportAuditToPath(f.ctx, f.client, dest, "jsonl", q);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, dest);
  EXPECT_EQ(Read(dest), kBody);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mode comes from the temporary file, created with 0600, and the rename carries it over to
  // the destination.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Leftovers(f.dir.path()).empty());
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/audit/export?trace_id=t1");

  // Over an existing file: the old inode is replaced, not rewritten.
  ino_t old = st.st_ino;
  auto again = exportAuditToPath(f.ctx, f.client, dest, "jsonl", q);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The numbers must differ because the second temporary file is created while the old destination
  // still exists, so its inode number cannot be reused. An export that truncated and rewrote the
  // old file would keep the number and fail here.
  EXPECT_NE(st.st_ino, old);
  EXPECT_TRUE(Leftovers(f.dir.path()).empty());

  // A relative destination is made absolute against the working directory.
  const std::string cwd = fs::current_path().string();
  fs::current_path(f.dir.path());
  auto rel = exportAuditToPath(f.ctx, f.client, "rel.csv", "csv", {});
  // The working directory belongs to the whole process, so it is put back before the assertion: a
  // failing ASSERT returns at once and would leave later tests running inside this test's
  // directory.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(*rel, f.dir.path() + "/rel.csv");
}

TEST(AuditExportFile, RefusedDestinationsAreLeftAloneBeforeAnythingIsAsked) {
  ExportFixture f([](const at::RecordedRequest&) { return ExportReply(); });
  const std::string sub = f.dir.path() + "/sub";
  fs::create_directory(sub);
  const std::string target = f.dir.path() + "/real.txt";
  { std::ofstream(target) << "keep"; }
  const std::string link = f.dir.path() + "/link.jsonl";
  fs::create_symlink(target, link);
  // The cases stop at different steps. The directory and the link are refused by the regular-file
  // check, which looks at the link itself and not at the file it points to. The missing parent
  // fails earlier, when the directory is opened, and the empty path earlier still, before any file
  // system call on the destination.
  const std::pair<std::string, std::string> cases[] = {
      {sub, "audit export destination must be a regular file"},
      {link, "audit export destination must be a regular file"},
      {f.dir.path() + "/missing-dir/x.jsonl", "open audit export directory"},
      {"", "invalid audit export destination"},
  };
  for (const auto& [dest, text] : cases) {
    SCOPED_TRACE(dest);
    auto got = exportAuditToPath(f.ctx, f.client, dest, "jsonl", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(text), std::string::npos) << got.error().Text();
  }
  // The checks on the destination come before the client is called, so no refusal may cost a
  // request to the service.
  EXPECT_EQ(f.server.Requests().size(), 0u);
  EXPECT_EQ(Read(target), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(Leftovers(f.dir.path()).empty());
}

TEST(AuditExportFile, ACutShortOrUnconfirmedExportLeavesNothingAndTheOldFileWhole) {
  // Three ways for a stream to end badly: the connection closes in the middle of a record, the
  // reply ends without its status trailer, or the trailer says "interrupted". In each the client's
  // export has to fail, so the rename is never reached and the scope guard unlinks the temporary
  // file.
  const std::string cases[] = {"cut", "no receipt", "interrupted"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    ExportFixture f([c](const at::RecordedRequest&) {
      if (c == "cut") {
        at::Reply r = at::ChunkedReply(200, {}, {"{\"trace_id\":"}, {}, false);
        r.after = at::Reply::After::kClose;
        return r;
      }
      return ExportReply(c == "no receipt" ? "" : "interrupted");
    });
    const std::string dest = f.dir.path() + "/trail.jsonl";
    { std::ofstream(dest) << "old export"; }
    auto got = exportAuditToPath(f.ctx, f.client, dest, "jsonl", {});
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(Read(dest), "old export");
    EXPECT_TRUE(Leftovers(f.dir.path()).empty());
  }
}

// A trail the service cuts into parts at its size limit is written whole
// into the one file; a later part that fails leaves neither a file
// claiming success nor a temporary one.
TEST(AuditExportFile, ATrailInSeveralPartsIsWrittenWholeOrNotAtAll) {
  const std::string parts[] = {"{\"trace_id\":\"c\"}\n", "{\"trace_id\":\"b\"}\n", "{\"trace_id\":\"a\"}\n"};
  for (bool lastFails : {false, true}) {
    SCOPED_TRACE(lastFails);
    // The request counter sits behind a shared_ptr so that a lambda that is not mutable can
    // advance it, and copies of the handler would go on counting together.
    ExportFixture f([&, n = std::make_shared<int>(0)](const at::RecordedRequest&) {
      const int i = (*n)++;
      std::vector<std::pair<std::string, std::string>> trailers;
      // The first two replies ask for a continuation, with the marks "1.9.0:t" and "1.9.1:t"; the
      // third ends the series as "complete" or "conflict". The index is capped at 2, so an
      // unexpected fourth request would show up in the request count below rather than read past
      // the array.
      if (i < 2) {
        trailers = {{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.9." + std::to_string(i) + ":t"}};
      } else {
        trailers = {{"Kivo-Audit-Export-Status", lastFails ? "conflict" : "complete"}};
      }
      return at::ChunkedReply(200, {{"Content-Type", "application/x-ndjson"}}, {parts[std::min(i, 2)]}, trailers);
    });
    const std::string dest = f.dir.path() + "/trail.jsonl";
    { std::ofstream(dest) << "old export"; }
    auto got = exportAuditToPath(f.ctx, f.client, dest, "jsonl", {});
    // Exactly three in both runs: the client follows each continuation and, when the last part
    // fails, does not ask again.
    EXPECT_EQ(f.server.Requests().size(), 3u);
    EXPECT_TRUE(Leftovers(f.dir.path()).empty());
    if (lastFails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "audit export was interrupted");
      // The first two parts had arrived by then, but they went into the temporary file, so the old
      // destination is untouched.
      EXPECT_EQ(Read(dest), "old export");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const std::string whole = parts[0] + parts[1] + parts[2];
    EXPECT_EQ(Read(dest), whole);
  }
}

TEST(AuditExportFile, ADestinationChangedMeanwhileIsRefused) {
  enum Change { kCreated, kDeleted, kRewritten };
  for (Change change : {kCreated, kDeleted, kRewritten}) {
    SCOPED_TRACE(change);
    fsutil::testing::TestDir dir;
    const std::string dest = dir.path() + "/trail.jsonl";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file. Its size is therefore settled before the export takes its first look at the
    // destination.
    if (change != kCreated) std::ofstream(dest) << "before";
    // Another program touches the destination while the service streams.
    at::TestServer server([&](const at::RecordedRequest&) {
      // The handler runs between the two looks exportAuditToPath takes at the destination: the
      // first comes before the request, the second after the export has been received. Changing
      // the file before the reply is returned therefore always lands in that window.
      if (change == kDeleted) {
        fs::remove(dest);
      } else {
        // For kRewritten the inode stays the same, but the size goes from 6 to 29 bytes, so the
        // change is noticed even where both writes carry the same modification time. For kCreated
        // this line makes the file, and the mismatch is in its existence.
        std::ofstream(dest, std::ios::trunc) << "someone else's longer content";
      }
      return ExportReply();
    });
    api::Client client(server.path());
    auto got = exportAuditToPath(runtime::Context::Background(), client, dest, "jsonl", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "audit export destination changed");
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }
}

TEST(AuditExportFile, DefaultNamesAreUTCStamped) {
  // 1,741,338,303 s is 32,703 s past midnight UTC on 7 March 2025, which is 09:05:03. Month, day,
  // hour, minute and second are all single digits, so this also checks the zero padding; the epoch
  // case below checks the offsets added to the year and month.
  EXPECT_EQ(auditExportFileName("jsonl", 1'741'338'303'000), "kivo-audit-20250307T090503Z.jsonl");
  EXPECT_EQ(auditExportFileName("csv", 0), "kivo-audit-19700101T000000Z.csv");
}

TEST(AuditExportHook, TheDialogDecidesAndTheLimitStartsAfterIt) {
  ExportFixture f([](const at::RecordedRequest&) { return ExportReply(); });
  runtime::FakeClock clock;
  const std::string dest = f.dir.path() + "/picked.csv";
  std::vector<std::string> asked;
  std::string answer = dest;
  saveFileDialog dialog = [&](const std::string& title, const std::string& name, const std::string&) {
    asked.push_back(title + "|" + name);
    // The user takes longer than the export may: that must not count.
    clock.Advance(kAuditExportLimit + std::chrono::seconds(1));
    return Result<std::string>(answer);
  };
  auditExportHook hook = newAuditExportHook(&f.client, dialog, "导出审计日志", clock);
  // The context runs on the same fake clock that the dialog moves by 301 s. Had the 300 s limit
  // been set before the dialog was shown, it would have expired by the time the export starts.
  auto ctx = runtime::Context::BackgroundWithClock(clock);
  auto got = hook(ctx, "csv", {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, dest);
  ASSERT_EQ(asked.size(), 1u);
  // The hook builds the default name before it opens the dialog, and the dialog then advances the
  // clock by 301 s. The expected name is therefore stamped with the present time less 301,000 ms.
  EXPECT_EQ(asked[0], "导出审计日志|" + auditExportFileName("csv", clock.NowMs() - 301'000));

  answer = "";  // cancelled: nothing asked of the service, no error
  auto cancelled = hook(ctx, "csv", {});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, "");
  // Still the one request of the first call: an empty answer from the dialog returns before the
  // client is used.
  EXPECT_EQ(f.server.Requests().size(), 1u);

  auto none = newAuditExportHook(&f.client, nullptr, "t", clock)(ctx, "csv", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "unavailable");
}

// --- the workspace's operations, through the mirror ---

struct ManagedWindow : AuditWindow {
  // Leaves a window with two listed traces, t1 selected and its detail loaded. The replies have to
  // be in place before loadAudit asks for them, and the wait keeps the initial load from mixing
  // with what a test does next.
  ManagedWindow() {
    view.toasts = &toasts;
    service.List("limit=50", Page({"t1", "t2"}));
    service.Detail("t1", json{{"trace", Trace("t1")}});
    service.Detail("t2", json{{"trace", Trace("t2")}});
    loadAudit(auditViewOf(view), false, "");
    EXPECT_TRUE(FramesUntil([&] { return view.auditTrail.detailLoadedID == "t1" && !view.auditTrail.detailLoading; }));
  }
  // The result points into the store's own items, so look the toast up again after pumping frames
  // instead of keeping the pointer. Null means that no toast with this id is shown.
  const revorir::toastRecord* Toast(const std::string& id) const {
    for (const auto& t : toasts.items()) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  revorir::ToastStore toasts;
};

TEST(AuditManagement, ExportScopesSendTheirQueryAndEndInAToast) {
  ManagedWindow w;
  std::vector<api::AuditListQuery> sent;
  std::vector<std::string> formats;
  Result<std::string> answer = std::string("/home/u/kivo-audit.jsonl");
  // The stub is called on the export's own task. The test reads `sent` and `formats`, and changes
  // `answer`, only while no export runs; exportSince returning to zero marks that point, since the
  // continuation is posted after the hook has returned.
  setAuditExporter(w.view.auditTrail,
                   [&](const runtime::Context&, const std::string& format, const api::AuditListQuery& q) {
                     sent.push_back(q);
                     formats.push_back(format);
                     return answer;
                   });
  auto& s = w.view.auditTrail;
  // These filters are set so that the "selected" scope has something to ignore: its query must
  // carry the trace id alone. The "filtered" export further down must send both, with the search
  // text trimmed to "key".
  s.nav = "failed";
  s.search = " key ";

  openAuditExport(auditViewOf(w.view), "selected");
  EXPECT_TRUE(s.management.exportOpen);
  EXPECT_EQ(s.management.scope, "selected");
  // Has to follow openAuditExport, which resets the format to "jsonl" each time it opens the
  // dialog.
  s.management.format = "csv";
  exportAudit(auditViewOf(w.view));
  EXPECT_NE(w.view.audit.management.exportSince, runtime::TimePoint{});
  exportAudit(auditViewOf(w.view));  // one export at a time
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.exportSince == runtime::TimePoint{}; }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(formats[0], "csv");
  EXPECT_EQ(sent[0].trace_id, "t1");
  EXPECT_EQ(sent[0].since_ms, 0);
  EXPECT_EQ(sent[0].impact, "");
  EXPECT_EQ(sent[0].search, "");
  EXPECT_EQ(sent[0].limit, 0);
  ASSERT_NE(w.Toast("audit-export"), nullptr);
  EXPECT_EQ(w.Toast("audit-export")->title, "已导出审计日志");
  EXPECT_EQ(w.Toast("audit-export")->description, "/home/u/kivo-audit.jsonl");

  openAuditExport(auditViewOf(w.view), "filtered");
  EXPECT_EQ(s.management.format, "jsonl");
  answer = Fail(Error::New("refused"));
  exportAudit(auditViewOf(w.view));
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.exportSince == runtime::TimePoint{}; }));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].trace_id, "");
  EXPECT_EQ(sent[1].impact, "failed");
  EXPECT_EQ(sent[1].search, "key");
  // Seven days back from the fake clock. The exact comparison works because that clock reads the
  // same here as when exportAudit built the query.
  EXPECT_EQ(sent[1].since_ms, w.clock.NowMs() - 7 * 86'400'000LL);
  EXPECT_EQ(sent[1].limit, 0);
  EXPECT_EQ(w.Toast("audit-export")->title, "无法导出审计日志。请重试。");
  EXPECT_EQ(w.toasts.items().size(), 1u) << "the newer toast replaces the older";

  // A cancelled dialog shows nothing new.
  w.toasts.Dismiss("audit-export");
  // An empty path without an error is how the hook reports a cancelled dialog. The continuation
  // then shows neither the success nor the failure toast.
  answer = std::string();
  exportAudit(auditViewOf(w.view));
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.exportSince == runtime::TimePoint{}; }));
  EXPECT_EQ(w.Toast("audit-export"), nullptr);
}

// A long export shows what it has written in a toast that stays, through
// the session's own hook: here the service has sent its first part and
// holds the next. The toast's cancel button ends the export: no file, no
// temporary one, no failure toast. The next export runs to its end.
TEST(AuditManagement, ALongExportShowsItsProgressAndItsCancelEndsItQuietly) {
  ManagedWindow w;
  const std::string first(3000, 'a');
  w.service.Route("POST /v1/audit/export", [&](const at::RecordedRequest& r) {
    // Only follow-up requests carry a continuation mark in their target. The first request is
    // answered with one, so the client must ask a second time, and that second request is the one
    // held below.
    const bool later = r.target.find("continue=") != std::string::npos;
    std::vector<std::pair<std::string, std::string>> trailers{{"Kivo-Audit-Export-Status", "complete"}};
    if (!later) trailers = {{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.2.3:t"}};
    return at::ChunkedReply(200, {{"Content-Type", "application/x-ndjson"}}, {later ? std::string("b\n") : first + "\n"},
                            trailers);
  });
  w.service.Hold("/v1/audit/export?continue=");
  fsutil::testing::TestDir dir;
  const std::string dest = dir.path() + "/trail.jsonl";
  saveFileDialog dialog = [&](const std::string&, const std::string&, const std::string&) {
    return Result<std::string>(dest);
  };
  setAuditExporter(w.view.auditTrail, newAuditExportHook(&w.client, dialog, "t", w.clock));
  openAuditExport(auditViewOf(w.view), "filtered");
  exportAudit(auditViewOf(w.view));
  ASSERT_TRUE(w.FramesUntil([&] {
    const auto* t = w.Toast("audit-export");
    return t != nullptr && t->loading;
  }));
  const revorir::toastRecord* t = w.Toast("audit-export");
  EXPECT_EQ(t->title, "正在导出审计日志…");
  // 3000 letters and the newline. The sink reports its first write at once and only later ones are
  // spaced by 250 ms, so the figure appears without any clock being moved.
  EXPECT_EQ(t->description, "已写入 " + humanBytes(3001));
  EXPECT_TRUE(t->nonDismissible);
  EXPECT_LT(t->duration.count(), 0) << "it stays until the export ends";
  ASSERT_TRUE(t->actions.has_value());
  ASSERT_EQ(t->actions->size(), 1u);
  EXPECT_EQ((*t->actions)[0].Label, "取消");
  // The button has to be pressed while the second request is open; pressing it earlier would not
  // show that a running request can be ended.
  ASSERT_TRUE(w.FramesUntil([&] { return w.service.Waiting() == 1; })) << "the next part is asked for";
  t = w.Toast("audit-export");
  ASSERT_NE(t, nullptr);
  // Copies the callback out of the toast, so calling it does not depend on the record staying in
  // the store.
  const auto stop = (*t->actions)[0].OnClick;
  stop();
  w.service.ReleaseAll();
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.exportSince == runtime::TimePoint{}; }));
  // The button sets the flag before it cancels the context, so the continuation finds both an
  // error and the flag and dismisses the toast instead of reporting a failure.
  EXPECT_EQ(w.Toast("audit-export"), nullptr) << "a cancelled export says nothing more";
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(Leftovers(dir.path()).empty());

  // Nothing held now: the parts are joined and the end is reported.
  exportAudit(auditViewOf(w.view));
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.exportSince == runtime::TimePoint{}; }));
  ASSERT_NE(w.Toast("audit-export"), nullptr);
  EXPECT_EQ(w.Toast("audit-export")->title, "已导出审计日志");
  EXPECT_FALSE(w.Toast("audit-export")->loading);
  EXPECT_EQ(Read(dest), first + "\nb\n");
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// A failed export says why below its title when the user can act on it.
TEST(AuditManagement, AFailedExportSaysWhyWhenItKnows) {
  ManagedWindow w;
  // Pairs an error with the description expected below the title. A timeout is recognised both as
  // an expired deadline and as a refusal with the reason "timeout". Errno values are sorted by
  // what the user can do, so ENOSPC and EACCES get a text, while EIO and a plain error leave the
  // description empty.
  const std::pair<Error, std::string> cases[] = {
      {Error::Of(runtime::kDeadlineExceeded), "导出超时，未写入文件。"},
      {api::MakeRefusal("audit export was interrupted", "timeout", 0), "导出超时，未写入文件。"},
      {api::MakeRefusal("audit export was interrupted", "conflict", 0), "导出期间审计日志已被清空。"},
      {Error::Of(api::kServiceNotRunning), "Kivo 服务未运行。"},
      {Error::New("audit export destination changed"), "导出期间保存位置被其他程序改动，未覆盖它。"},
      {fsutil::ErrnoError("write audit export", ENOSPC), "磁盘空间不足，未写入文件。"},
      {fsutil::ErrnoError("create audit export file", EACCES), "无法写入所选位置。"},
      {fsutil::ErrnoError("write audit export", EIO), ""},
      {Error::New("refused"), ""},
  };
  for (const auto& [err, why] : cases) {
    SCOPED_TRACE(err.Text());
    setAuditExporter(w.view.auditTrail, [err](const runtime::Context&, const std::string&, const api::AuditListQuery&) {
      return Result<std::string>(Fail(err));
    });
    exportAudit(auditViewOf(w.view));
    ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.exportSince == runtime::TimePoint{}; }));
    ASSERT_NE(w.Toast("audit-export"), nullptr);
    EXPECT_EQ(w.Toast("audit-export")->title, "无法导出审计日志。请重试。");
    EXPECT_EQ(w.Toast("audit-export")->description, why);
  }
}

TEST(AuditManagement, RetentionSavesOnlyTheThreeChoicesAndReloads) {
  ManagedWindow w;
  int status = 500;
  w.service.Route("PUT /v1/audit/retention", [&](const at::RecordedRequest&) {
    return status == 200 ? at::JsonReply(200, R"({"days":90})") : at::JsonReply(status, R"({"error":"nope","reason":"internal"})");
  });
  auto& s = w.view.auditTrail;
  auto& m = s.management;
  openAuditRetention(auditViewOf(w.view), s.availability.retention_days);
  EXPECT_TRUE(m.retentionOpen);
  EXPECT_EQ(m.retention, "30");

  // "45" is a number but not one of 7, 30 and 90; "x" and "" do not parse; "30 " parses as 30 but
  // leaves a space unread, and the whole text has to be consumed. All four return before a write
  // starts, so writeSince stays zero.
  for (const char* bad : {"45", "x", "", "30 "}) {
    m.retention = bad;
    saveAuditRetention(auditViewOf(w.view));
    EXPECT_EQ(w.view.audit.management.writeSince, runtime::TimePoint{}) << bad;
  }

  m.retention = "90";
  saveAuditRetention(auditViewOf(w.view));
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.writeSince == runtime::TimePoint{}; }));
  EXPECT_EQ(m.writeError, "无法保存审计日志保留期。请重试。");
  EXPECT_TRUE(m.retentionOpen);
  // Taken after the failed attempt, so the increase of exactly one further down belongs to the
  // successful save.
  const uint64_t revision = s.readRevision;

  status = 200;
  saveAuditRetention(auditViewOf(w.view));
  // Checked before any frame is pumped: a new write clears the previous error as it starts, not
  // when it ends.
  EXPECT_EQ(m.writeError, "");
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.writeSince == runtime::TimePoint{}; }));
  EXPECT_FALSE(m.retentionOpen);
  EXPECT_EQ(s.availability.retention_days, 90);
  EXPECT_EQ(s.readRevision, revision + 1);
  EXPECT_TRUE(w.view.audit.dirty);
  EXPECT_EQ(w.service.Requests().back().body, R"({"days":90})");
}

TEST(AuditManagement, ClearSelectsItsReceiptOnlyWithoutFilters) {
  // "all" with no search or target filter counts as unfiltered, so the receipt is listed and
  // selected. "received" is a filter the receipt might not match, so there the list stays empty
  // until the reload.
  for (const char* nav : {"all", "received"}) {
    SCOPED_TRACE(nav);
    ManagedWindow w;
    json receipt = Trace("receipt");
    receipt["kind"] = "system";
    receipt["entry_type"] = "audit.cleared";
    w.service.Route("POST /v1/audit/clear", [&](const at::RecordedRequest&) {
      return at::JsonReply(200, json{{"trace", receipt}, {"steps", json::array()}}.dump());
    });
    auto& s = w.view.auditTrail;
    s.nav = nav;
    // Gives the state leftovers of the old trail, here and in the lines below, so that the checks
    // after the clear prove a reset and not just untouched defaults.
    s.availability.dropped_count = 5;
    s.availability.gaps.push_back({});
    auditPerfState& perf = w.view.audit.perf;
    perf.loaded = perf.backgroundLoaded = true;
    perf.data.plugins.push_back({});
    perf.backgroundSelection = "1:2:active";
    openAuditClear(auditViewOf(w.view));
    ASSERT_TRUE(s.management.clearOpen);
    clearAudit(auditViewOf(w.view));
    ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.writeSince == runtime::TimePoint{}; }));
    EXPECT_FALSE(s.management.clearOpen);
    EXPECT_EQ(s.availability.dropped_count, 0);
    EXPECT_TRUE(s.availability.gaps.empty());
    EXPECT_TRUE(w.view.audit.dirty);
    EXPECT_FALSE(perf.loaded || perf.backgroundLoaded) << "the performance page keeps figures of the cleared trail";
    EXPECT_TRUE(perf.data.plugins.empty());
    EXPECT_EQ(perf.backgroundSelection, "");
    ASSERT_NE(w.Toast("audit-clear"), nullptr);
    if (std::string(nav) == "all") {
      ASSERT_EQ(s.traces.size(), 1u);
      EXPECT_EQ(s.selectedID, "receipt");
      ASSERT_NE(s.detail, nullptr);
      EXPECT_EQ(s.detail->trace.entry_type, "audit.cleared");
      EXPECT_EQ(s.detailLoadedID, "receipt");
      EXPECT_TRUE(s.detailCache.contains("receipt"));
    } else {
      EXPECT_TRUE(s.traces.empty());
      EXPECT_EQ(s.selectedID, "");
      EXPECT_EQ(s.detail, nullptr);
    }
  }
}

// A performance read asked before the clear answers with figures of the
// trail the clear then removes: they must not outlive the clear, whichever
// of the two the window hears from first; a read asked after it shows the
// service's figures as they are then.
TEST(AuditManagement, APerformanceReadInFlightDuringAClearLeavesNoOldFigures) {
  ManagedWindow w;
  // Tells the two sides of the clear apart: 7.5 before it, 0.5 once the clear handler has run. It
  // is atomic because both handlers use it and may run on different threads.
  std::atomic<double> cpu{7.5};
  w.service.Route("GET /v1/audit/perf", [&](const at::RecordedRequest& r) {
    if (r.target.rfind("/v1/audit/perf/background", 0) == 0) {
      return at::JsonReply(200, R"({"sessions":[{"status":"completed","started_at_ms":1}]})");
    }
    return at::JsonReply(200, json{{"total_cpu_percent", cpu.load()}, {"plugins", {{{"id", "system.kivod"}}}}}.dump());
  });
  w.service.Route("POST /v1/audit/clear", [&](const at::RecordedRequest&) {
    cpu = 0.5;
    return at::JsonReply(200, json{{"trace", Trace("receipt")}, {"steps", json::array()}}.dump());
  });
  auditPerfState& perf = w.view.audit.perf;
  w.service.Hold("/v1/audit/perf");
  loadAuditPerf(w.live, w.view, true);
  // Makes sure the performance read has reached the service before the clear is started; otherwise
  // the two would not overlap.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service.Waiting() == 1; }, std::chrono::seconds(10)));
  openAuditClear(auditViewOf(w.view));
  clearAudit(auditViewOf(w.view));
  w.service.ReleaseAll();
  // Waits for both operations, in whichever order they finish, because the checks below must hold
  // either way.
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.writeSince == runtime::TimePoint{} && !perf.loading; }));
  EXPECT_FALSE(perf.loaded || perf.backgroundLoaded) << "figures read before the clear outlived it";
  EXPECT_TRUE(perf.data.plugins.empty());
  EXPECT_TRUE(perf.background.sessions.empty());
  // The page reads again at once, and shows what the service has now.
  loadAuditPerf(w.live, w.view, false);
  ASSERT_TRUE(w.FramesUntil([&] { return !perf.loading; }));
  ASSERT_TRUE(perf.loaded);
  EXPECT_EQ(perf.data.total_cpu_percent, 0.5);
}

TEST(AuditManagement, BusyShowsOnlyAfter120msAndBlocksASecondWrite) {
  ManagedWindow w;
  w.service.Route("POST /v1/audit/clear", [&](const at::RecordedRequest&) {
    return at::JsonReply(500, R"({"error":"nope","reason":"internal"})");
  });
  // Holding the reply keeps the write running while the fake clock moves, so the checks see it at
  // exactly 0, 100 and 120 ms. The busy flag turns on at 120 ms itself, not just after it.
  w.service.Hold("/v1/audit/clear");
  EXPECT_FALSE(auditManagementStatus(auditViewOf(w.view)).unavailable);
  clearAudit(auditViewOf(w.view));
  EXPECT_FALSE(auditManagementStatus(auditViewOf(w.view)).writeBusy);
  w.clock.Advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(auditManagementStatus(auditViewOf(w.view)).writeBusy);
  w.clock.Advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(auditManagementStatus(auditViewOf(w.view)).writeBusy);
  // While a write runs the dialogs do not open and no second write starts.
  openAuditRetention(auditViewOf(w.view), 7);
  EXPECT_FALSE(w.view.auditTrail.management.retentionOpen);
  const auto since = w.view.audit.management.writeSince;
  saveAuditRetention(auditViewOf(w.view));
  EXPECT_EQ(w.view.audit.management.writeSince, since);
  w.service.ReleaseAll();
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.audit.management.writeSince == runtime::TimePoint{}; }));
  EXPECT_EQ(w.view.auditTrail.management.writeError, "无法清空审计日志。请重试。");
  EXPECT_FALSE(auditManagementStatus(auditViewOf(w.view)).writeBusy);

  // Before the list has loaded, and with the store unavailable, the trail
  // counts as unavailable.
  viewState fresh;
  // A fresh state has loaded no list, which alone makes the trail unavailable. The last check
  // reaches the same flag the other way, with a loaded list and the status "unavailable".
  EXPECT_TRUE(auditManagementStatus(auditViewOf(fresh)).unavailable);
  w.view.auditTrail.availability.status = "unavailable";
  EXPECT_TRUE(auditManagementStatus(auditViewOf(w.view)).unavailable);
}

}  // namespace
}  // namespace kivo::desktopui
