// An external write through its ports: what it imports, when it touches
// the system clipboard, what it commits, that its lease always goes, and
// that a "system" write whose clip was not stored never looks like success.
#include "app/service/cmd/kivod/external_backend.h"

#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/service/internal/extapi/handler.h"
#include "engine/errors.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;

// Stands in for all the ports of an external write. Each port that can fail records its call
// before it looks at its scripted error, so `calls` lists the steps that were tried, a failed last
// one included.
struct FakePorts final : ExternalWritePorts {
  std::optional<Error> import_err, copy_err, commit_err;
  engine::SubmissionResult commit{.phase = "committed", .sync_disposition = "pending"};
  std::vector<std::string> calls;
  std::vector<std::string> imported;  // every part's bytes as the import read them
  engine::CommitRequest committed;
  std::vector<std::string> released;

  Result<engine::content::ContentHandle> Import(const runtime::Context&,
                                                const engine::content::ContentInput& in) override {
    calls.push_back("import");
    // Reads in chunks of up to 4096 bytes until a read gives zero bytes or fails. Both end the
    // loop alike, so a read that broke off shows up as shortened bytes in `imported`.
    auto drain = [&](wire::Reader* r) {
      std::string got;
      uint8_t buf[4096];
      for (;;) {
        auto n = r->Read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      imported.push_back(got);
    };
    // Representations are drained before files, which fixes the order the tests expect: "hello"
    // first, then "file bytes".
    for (const auto& rep : in.Representations) drain(rep.Reader);
    for (const auto& f : in.Files) drain(f.Reader);
    // A refused import hands out no handle and so no lease, which is why that case expects nothing
    // to be released.
    if (import_err) return Fail(*import_err);
    engine::content::ContentHandle h;
    h.Content.ID = "content-1";
    h.LeaseID = "lease-1";
    return h;
  }
  Result<uint64_t> SystemCopy(const runtime::Context&, const std::string& request_id,
                              const std::string& content_id) override {
    // Both ids go into the recorded text, so comparing `calls` also proves that the caller's
    // request id and the content id from Import reached the copy, as in "copy ext-XYZ content-1".
    calls.push_back("copy " + request_id + " " + content_id);
    if (copy_err) return Fail(*copy_err);
    // Any value but zero would do: it must differ from the 0 that a sync write leaves in `seq`.
    return uint64_t{77};
  }
  Result<engine::SubmissionResult> Commit(const runtime::Context&, const engine::CommitRequest& req) override {
    calls.push_back("commit");
    committed = req;
    // A commit can go wrong in two ways: the port itself fails here, or it returns a result whose
    // phase or error says so. The table of failures below uses both.
    if (commit_err) return Fail(*commit_err);
    return commit;
  }
  void Release(const std::string& lease_id) override { released.push_back(lease_id); }
};

extapi::ContentInput TextInput() {
  extapi::ContentInput in;
  in.representations.push_back({"text/plain;charset=utf-8", 5, "hello"});
  return in;
}

runtime::Context Bg() { return runtime::Context::Background(); }

TEST(ExternalWrite, SyncModeCommitsWithoutTouchingTheSystemClipboard) {
  TestDir dir;
  std::string staged = dir / "upload-1";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the write opens it.
  std::ofstream(staged) << "file bytes";
  extapi::ContentInput in = TextInput();
  in.files.push_back({"notes.txt", "text/plain", 10, staged});

  // Both rounds use the same input and the same staged file, so a write must leave that file
  // readable: the second round expects "file bytes" again.
  for (bool sync : {true, false}) {
    FakePorts p;
    auto r = RunExternalWrite(p, Bg(), in, "sync", sync, "ext-ABC");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->sync_disposition, "pending");
    EXPECT_EQ(r->seq, 0u);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"import", "commit"}));
    EXPECT_EQ(p.imported, (std::vector<std::string>{"hello", "file bytes"}));
    EXPECT_EQ(p.committed.request_id, "ext-ABC");
    EXPECT_EQ(p.committed.lease_id, "lease-1");
    // The flag is the inverse of the `sync` argument: with sync false the commit must be marked
    // local only.
    EXPECT_EQ(p.committed.local_only, !sync);
    EXPECT_FALSE(p.committed.suppress_cue);
    EXPECT_FALSE(p.committed.cancel_on_context);
    EXPECT_EQ(p.released, (std::vector<std::string>{"lease-1"}));
  }
}

TEST(ExternalWrite, SystemModeCopiesFirstAndKeepsTheChangeSequence) {
  FakePorts p;
  auto r = RunExternalWrite(p, Bg(), TextInput(), "system", true, "ext-XYZ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->seq, 77u);
  EXPECT_EQ(r->sync_disposition, "pending");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"import", "copy ext-XYZ content-1", "commit"}));
  EXPECT_EQ(p.released, (std::vector<std::string>{"lease-1"}));
}

// Every failure is an error whose status is not a success, and the lease
// goes whenever one was taken.
TEST(ExternalWrite, FailuresAreNeverSuccessAndTheLeaseAlwaysGoes) {
  // `calls` shows how far a write gets before it stops: a failed copy must keep the commit from
  // being tried, while a failed commit comes after the clipboard was already written.
  struct Case {
    std::string name, mode;
    std::function<void(FakePorts&)> set;
    int status;  // what the API answers for the error
    std::vector<std::string> calls;
    bool leased;
  } cases[] = {
      {"import refused", "sync", [](FakePorts& p) { p.import_err = engine::NewErr("limit_exceeded", "too big"); },
       413, {"import"}, false},
      {"adapter unavailable", "system",
       [](FakePorts& p) { p.copy_err = engine::NewErr(engine::kUnavailable, "desktop adapter request failed"); },
       503, {"import", "copy ext-1 content-1"}, true},
      // The clipboard holds the content but the clip was not stored: the
      // commit's own reason decides the status.
      {"system commit refused", "system",
       [](FakePorts& p) { p.commit_err = engine::NewErr("limit_exceeded", "over the budget"); },
       413, {"import", "copy ext-1 content-1", "commit"}, true},
      {"system commit failed with its error", "system",
       [](FakePorts& p) {
         // Here the Commit port succeeds and the failure sits in the result. The error it carries
         // decides the status, 503, whereas the next case has the same phase without an error and
         // ends as 500.
         p.commit.phase = "failed";
         p.commit.sync_disposition = "failed";
         p.commit.error = engine::NewErr(engine::kUnavailable, "history is closed");
       },
       503, {"import", "copy ext-1 content-1", "commit"}, true},
      {"system commit failed without an error", "system",
       [](FakePorts& p) {
         p.commit.phase = "failed";
         p.commit.sync_disposition = "failed";
       },
       500, {"import", "copy ext-1 content-1", "commit"}, true},
      {"system commit still processing", "system", [](FakePorts& p) { p.commit.phase = "processing"; }, 500,
       {"import", "copy ext-1 content-1", "commit"}, true},
      {"sync commit refused", "sync", [](FakePorts& p) { p.commit_err = engine::NewErr("conflict", "busy"); }, 409,
       {"import", "commit"}, true},
      {"sync result carries an error", "sync",
       [](FakePorts& p) { p.commit.error = engine::NewErr("in_use", "busy"); }, 409,
       {"import", "commit"}, true},
  };
  for (const auto& c : cases) {
    FakePorts p;
    c.set(p);
    auto r = RunExternalWrite(p, Bg(), TextInput(), c.mode, true, "ext-1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(extapi::BackendFailure(r.error()).status, c.status) << c.name << ": " << r.error().Text();
    EXPECT_EQ(p.calls, c.calls) << c.name;
    // The exact count also catches a lease released twice, since the fake appends an entry per
    // call.
    EXPECT_EQ(p.released.size(), c.leased ? 1u : 0u) << c.name;
  }
}

TEST(ExternalWrite, AStagedFileThatVanishedIsAnErrorBeforeAnyImport) {
  FakePorts p;
  extapi::ContentInput in;
  in.files.push_back({"gone.txt", "", 3, "/nonexistent/upload-9"});
  auto r = RunExternalWrite(p, Bg(), in, "sync", true, "ext-1");
  ASSERT_FALSE(r);
  // Import records itself before reading anything, so an empty list means that the missing file
  // was noticed before the first port was called.
  EXPECT_TRUE(p.calls.empty());
}

}  // namespace
}  // namespace kivo::kivod
