// An in-memory board and engine for the clipboard loop's tests.
//
// MemBoard holds one snapshot and can be told to fail reads or writes, to
// carry copy ids, generations and capture markers. FakeEngine keeps the
// engine's observation rules that the loop depends on (a new epoch begins
// with a baseline at 1, sequences grow, an apply ticket needs the current
// epoch and sequence), stores imported content by lease and counts leases,
// so a test can see a lease that was never released.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/wire/stream.h"

namespace kivo::clipboardintegration::testing {

// Builds a snapshot with one inline text part. An empty `s` still gives a part, but one with no
// bytes, which MemoryStager skips.
inline clip::Snapshot Text(const std::string& s, const std::string& copy_id = "") {
  clip::Snapshot out;
  out.copy_id = copy_id;
  out.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(s.begin(), s.end()), "", 0, ""});
  return out;
}

// Keeps one current snapshot in `content`, which Read returns and Write replaces. The error fields
// stay in force until the test clears them, and both counters also count calls that fail.
class MemBoard : public Board {
 public:
  Result<clip::Snapshot> Read() override {
    ++reads;
    if (read_error) return Fail(*read_error);
    return content;
  }
  Status Write(const clip::Snapshot& s) override {
    ++writes;
    if (write_error) return Fail(*write_error);
    // `written` keeps the snapshot just as the caller passed it, staged paths included; only
    // `content` is changed below.
    written.push_back(s);
    content = s;
    // The hook runs before staged files are loaded, so it still sees their paths, and whatever it
    // changes in the snapshot is what later reads return.
    if (after_write) after_write(content);
    // Staged files belong to the writer: like a real board, this one takes
    // their bytes now and hands bytes back.
    for (clip::Part& p : content.parts) {
      // A part without a path already carries its bytes inline and must keep them.
      if (p.path.empty()) continue;
      std::ifstream in(p.path, std::ios::binary);
      std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      p.data.assign(b.begin(), b.end());
      // Once the bytes are inline, the path, size and hash are dropped so that no later read
      // depends on a file the writer may delete.
      p.path.clear();
      p.size = 0;
      p.sha256.clear();
    }
    return Ok();
  }

  clip::Snapshot content;
  std::optional<Error> read_error;
  std::optional<Error> write_error;
  std::function<void(clip::Snapshot&)> after_write;
  std::vector<clip::Snapshot> written;
  int reads = 0;
  int writes = 0;
};

// A board with copy ids: every write makes a new copy id, the mark.
class CopyBoard : public MemBoard, public CopyIDBoard {
 public:
  bool HasCopyID() override { return true; }
  // Goes through Write, so `write_error`, `written` and `after_write` work here too. A failed
  // write returns the error with no mark set and leaves `marks` as it was; the first success
  // yields "quick-1".
  WriteOutcome WriteWithCopyID(const clip::Snapshot& s, const std::string&) override {
    WriteOutcome out;
    if (auto st = Write(s); !st) {
      out.err = st.error();
      return out;
    }
    // Set after Write because Write replaces the whole of `content`, including any copy id the
    // snapshot came with. The entry in `written` keeps the caller's id.
    content.copy_id = fmt::format("quick-{}", ++marks);
    out.mark = content.copy_id;
    // The returned mark is already fixed at this point, so a hook that changes the copy id makes
    // the board differ from the mark, as if another copy had followed at once.
    if (after_mark) after_mark(content);
    return out;
  }
  int marks = 0;
  std::function<void(clip::Snapshot&)> after_mark;
};

// The marker, generation and left-out list are plain values set by the test; a write changes none
// of them, so a test that needs a new generation must assign it.
class CaptureMemBoard : public CopyBoard, public CaptureBoard, public GenerationBoard {
 public:
  Result<CaptureRead> ReadForCapture() override {
    // Uses the ordinary Read, so a capture read is counted in `reads` and fails with `read_error`
    // like any other.
    auto s = Read();
    if (!s) return Fail(s.error());
    return CaptureRead{*s, marker, left_out};
  }
  std::string ClipboardGeneration() override { return generation; }
  std::string marker;
  std::string generation;
  std::vector<LeftOut> left_out;
};

// Generations without copy ids: each read carries the generation as its
// copy id, as the X11 board's do.
class GenBoard : public MemBoard, public GenerationBoard {
 public:
  Result<clip::Snapshot> Read() override {
    auto s = MemBoard::Read();
    // Only the returned snapshot is stamped; `content` keeps its own copy id.
    if (s) s->copy_id = generation;
    return s;
  }
  std::string ClipboardGeneration() override { return generation; }
  std::string generation;
};

class OriginalsBoard : public MemBoard, public OriginalImagesBoard {
 public:
  bool SupportsOriginalImages() override { return true; }
};

// `parts` and `bytes` run in parallel: ReadContent finds a part's index by its ID and takes the
// bytes at the same index, so both must be appended together.
struct StoredContent {
  std::string id;
  std::vector<engine::content::PartDescriptor> parts;
  std::vector<std::string> bytes;  // per part
};

// Every request is logged before it is checked, so the log vectors also hold refused requests.
// Contents are never removed; releasing a lease only drops the lease.
class FakeEngine : public Engine, public CaptureBlockEngine {
 public:
  // --- observations
  Result<engine::ObservationResult> ObserveClipboard(const Ctx&, const engine::Observation& o) override {
    observations.push_back(o);
    if (observe_error) {
      // This error is used up by one call, so the next observation is judged normally. It is
      // copied first because reset destroys the stored value.
      auto e = *observe_error;
      observe_error.reset();
      return Fail(e);
    }
    // `epoch` starts empty, so the first observation with a named epoch has to be a baseline at 1.
    // After it `seq` is 1, and the next change needs 2 or more.
    if (o.epoch != epoch) {
      if (o.mode != engine::kObserveBaseline || o.sequence != 1) {
        return Fail(engine::NewErr(engine::kInvalidArgument, "a new epoch starts with a baseline at sequence 1"));
      }
      epoch = o.epoch;
      seq = 1;
      baseline_key = KeyOf(o.lease_id);
      return engine::ObservationResult{"baseline", "", ""};
    }
    if (o.mode == engine::kObserveBaseline) {
      return Fail(engine::NewErr(engine::kInvalidArgument, "only the first observation of an epoch is a baseline"));
    }
    // Gaps are allowed, repeats are not: with `seq` at 4, a 7 is accepted and a 4 is a conflict.
    if (o.sequence <= seq) return Fail(engine::NewErr(engine::kConflict, "stale sequence number"));
    // Advanced before the cases below, so empty and local-only observations use up their sequence
    // number too.
    seq = o.sequence;
    if (o.lease_id.empty()) return engine::ObservationResult{"empty", "", ""};
    if (o.local_only) return engine::ObservationResult{"local_only", "", ""};
    // Both lookups use `at`, so an observation naming an unknown or released lease throws instead
    // of passing quietly.
    submitted.push_back(contents.at(live_leases.at(o.lease_id)).bytes);
    return engine::ObservationResult{"submitted", "op-1", ""};
  }

  // --- content
  Result<engine::content::ContentHandle> ImportContent(const Ctx&, const engine::content::ContentInput& in) override {
    if (import_error) return Fail(*import_error);
    // Files count only for this emptiness check; the loop below stores representations alone.
    if (in.Representations.empty() && in.Files.empty()) {
      return Fail(engine::NewErr(engine::kInvalidArgument, "empty content"));
    }
    StoredContent c;
    c.id = fmt::format("c{}", ++next_id);
    for (const auto& r : in.Representations) {
      std::string b(static_cast<size_t>(r.Size), '\0');
      if (r.Size > 0) {
        // A read error leaves before `contents` is touched, so a failed import stores nothing and
        // takes no lease.
        auto st = wire::ReadFull(*r.Reader, std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
        if (!st) return Fail(st.error());
      }
      // The ID is formatted before the part is appended, so numbering starts at p0.
      c.parts.push_back({fmt::format("p{}", c.parts.size()), "representation", r.MIME, "", r.Size, false});
      c.bytes.push_back(b);
    }
    contents[c.id] = c;
    return lease(c.id);
  }
  Result<engine::content::ContentHandle> RetainContent(const Ctx&, const std::string& id) override {
    if (!contents.contains(id)) return Fail(engine::NewErr(engine::kNotFound, "no such content"));
    return lease(id);
  }
  Status ReleaseContent(const Ctx&, const std::string& lease_id) override {
    // Releasing an unknown lease, or the same one twice, still returns Ok; the test sees it only
    // in `bad_releases`.
    if (live_leases.erase(lease_id) == 0) ++bad_releases;
    return Ok();
  }
  Result<std::unique_ptr<wire::Reader>> ReadContent(const Ctx&, const std::string& lease_id,
                                                    const std::string& part_id) override {
    ++content_reads;
    auto it = live_leases.find(lease_id);
    if (it == live_leases.end()) return Fail(engine::NewErr(engine::kNotFound, "no such lease"));
    const StoredContent& c = contents.at(it->second);
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (c.parts[i].ID == part_id) {
        std::string bytes = c.bytes[i];
        // Only the bytes are swapped. The stored descriptor keeps its size, so a test can make the
        // two disagree.
        if (read_override) bytes = *read_override;
        // The string gets its own allocation, kept until the engine is destroyed, so its address
        // stays the same for the reader when `holders` grows.
        holders.push_back(std::make_unique<std::string>(bytes));
        return std::unique_ptr<wire::Reader>(std::make_unique<wire::MemoryReader>(*holders.back()));
      }
    }
    return Fail(engine::NewErr(engine::kNotFound, "no such part"));
  }
  Result<std::string> FileReference(const Ctx&, const std::string&, const std::string&) override {
    return Fail(engine::NewErr(engine::kNotFound, "no file reference"));
  }
  Result<std::string> LocalFilePath(const Ctx&, const std::string&, const std::string&) override {
    return Fail(engine::NewErr(engine::kNotFound, "no local file"));
  }
  Status ReconcileClipboardFiles(const Ctx&, const std::vector<std::string>&) override { return Ok(); }

  // --- received content and applies
  Result<std::vector<engine::ReceivedContent>> ListReceived(const Ctx&) override { return received; }
  Status DismissReceived(const Ctx&, const std::string& id) override {
    dismissed.push_back(id);
    std::erase_if(received, [&](const auto& r) { return r.receipt_id == id; });
    return Ok();
  }
  // The ticket needs exactly the current epoch and sequence; any observation accepted in between
  // makes the request a conflict. The received entry stays listed until DismissReceived removes
  // it.
  Result<engine::ApplyTicket> BeginApply(const Ctx&, const engine::ApplyRequest& r) override {
    begin_applies.push_back(r);
    if (begin_error) return Fail(*begin_error);
    if (r.expected_epoch != epoch || r.expected_sequence != seq) {
      return Fail(engine::NewErr(engine::kConflict, "the clipboard changed since the last observation"));
    }
    for (const auto& rc : received) {
      if (rc.receipt_id == r.receipt_id) return ticket(rc.content.id);
    }
    return Fail(engine::NewErr(engine::kNotFound, "no such received content (it may have expired)"));
  }
  // Same epoch and sequence rule as BeginApply, but `begin_error` is not consulted. The ids in
  // `history` must name stored content, since leasing looks them up with `at`.
  Result<engine::ApplyTicket> BeginApplyHistory(const Ctx&, const engine::ApplyHistoryRequest& r) override {
    history_applies.push_back(r);
    if (r.expected_epoch != epoch || r.expected_sequence != seq) {
      return Fail(engine::NewErr(engine::kConflict, "the clipboard changed since the last observation"));
    }
    auto it = history.find(r.history_id);
    if (it == history.end()) return Fail(engine::NewErr(engine::kNotFound, "no such history item"));
    return ticket(it->second);
  }
  Status ReportApplyResult(const Ctx&, const engine::ApplyResult& r) override {
    reports.push_back(r);
    if (r.outcome == engine::kApplyApplied) {
      // An applied report takes a sequence number of its own: with `seq` at 4 a report of 5 is
      // accepted, and the next observation must be at least 6. Other outcomes leave `seq` alone.
      if (r.epoch != epoch || r.sequence <= seq) {
        return Fail(engine::NewErr(engine::kConflict, "the clipboard changed while the content was being applied"));
      }
      seq = r.sequence;
    }
    return Ok();
  }
  Result<std::string> SubmitContent(const Ctx&, const engine::SubmitContentRequest& r) override {
    submit_requests.push_back(r);
    if (submit_error) return Fail(*submit_error);
    return std::string("op-send");
  }
  Result<engine::RestoreSyncResult> SyncRestoredHistory(const Ctx&, const std::string& token,
                                                        const std::string&) override {
    synced_tokens.push_back(token);
    engine::RestoreSyncResult r;
    r.sync_disposition = "dispatched";
    return r;
  }
  Result<std::string> RecordCaptureBlock(const Ctx&, const api::CaptureBlockReport& r) override {
    capture_blocks.push_back(r.os_marker);
    return std::string("trace");
  }

  // Stores content as if it had been received or kept in history.
  std::string AddContent(const std::string& mime, const std::string& bytes) {
    // Takes no lease, so content prepared by a test does not show up in `live_leases`.
    StoredContent c;
    c.id = fmt::format("c{}", ++next_id);
    c.parts.push_back({"p0", "representation", mime, "", static_cast<int64_t>(bytes.size()), false});
    c.bytes.push_back(bytes);
    contents[c.id] = c;
    return c.id;
  }
  void Receive(const std::string& receipt, const std::string& text, const std::string& channel = "",
               bool auto_apply = false) {
    engine::ReceivedContent r;
    r.receipt_id = receipt;
    r.content.id = AddContent("text/plain", text);
    r.channel_id = channel;
    r.auto_apply = auto_apply;
    r.apply_state = "available";
    // Newest entries go to the front of the list.
    received.insert(received.begin(), r);
  }
  // Counts change observations from the log, refused ones included.
  size_t Changes() const {
    size_t n = 0;
    for (const auto& o : observations) n += o.mode == engine::kObserveChange;
    return n;
  }

  std::string epoch;
  uint64_t seq = 0;
  std::string baseline_key;
  std::vector<engine::Observation> observations;
  std::vector<std::vector<std::string>> submitted;
  // `observe_error` clears itself after one use; the other three fail every call until the test
  // resets them.
  std::optional<Error> observe_error, import_error, begin_error, submit_error;
  std::optional<std::string> read_override;
  std::map<std::string, StoredContent> contents;
  std::map<std::string, std::string> live_leases;  // lease -> content id
  std::map<std::string, std::string> history;      // history id -> content id
  std::vector<engine::ReceivedContent> received;
  std::vector<std::string> dismissed, synced_tokens, capture_blocks;
  std::vector<engine::ApplyRequest> begin_applies;
  std::vector<engine::ApplyHistoryRequest> history_applies;
  std::vector<engine::ApplyResult> reports;
  std::vector<engine::SubmitContentRequest> submit_requests;
  int bad_releases = 0;
  int content_reads = 0;

 private:
  std::string KeyOf(const std::string& lease_id) {
    auto it = live_leases.find(lease_id);
    return it == live_leases.end() ? "" : it->second;
  }
  engine::content::ContentHandle lease(const std::string& content_id) {
    // One counter numbers contents, leases and tokens alike: on a fresh engine the first import
    // gives content c1 with lease l2.
    std::string l = fmt::format("l{}", ++next_id);
    live_leases[l] = content_id;
    engine::content::ContentHandle h;
    h.Content.ID = content_id;
    h.Content.Parts = contents.at(content_id).parts;
    h.LeaseID = l;
    return h;
  }
  Result<engine::ApplyTicket> ticket(const std::string& content_id) {
    engine::ApplyTicket t;
    t.token = fmt::format("tok-{}", ++next_id);
    t.content_id = content_id;
    // Each ticket brings a new lease, which stays in `live_leases` until the caller releases it.
    t.lease_id = lease(content_id).LeaseID;
    return t;
  }
  int next_id = 0;
  std::vector<std::unique_ptr<std::string>> holders;
};

// A FakeEngine that signals each admission of received content, for a
// loop running on its own thread: entries are added while it runs, so the
// received list is guarded (their content is stored before the loop
// starts), and each applied report is timed.
class AdmittingEngine : public FakeEngine, public ReceivedChangesEngine {
 public:
  // With `signals` false the callback is not kept, so Admit adds entries silently and the loop
  // finds them only when it next lists.
  explicit AdmittingEngine(bool signals = true) : signals_(signals) {}
  void ReceivedChanges(const Ctx&, std::function<void()> admitted) override {
    std::lock_guard l(mu);
    asked = true;
    if (signals_) signal = std::move(admitted);
  }
  Result<std::vector<engine::ReceivedContent>> ListReceived(const Ctx& ctx) override {
    std::lock_guard l(mu);
    return FakeEngine::ListReceived(ctx);
  }
  Result<engine::ApplyTicket> BeginApply(const Ctx& ctx, const engine::ApplyRequest& r) override {
    // The mutex is not recursive, so the FakeEngine methods called under it must not call back
    // into these locking overrides.
    std::lock_guard l(mu);
    return FakeEngine::BeginApply(ctx, r);
  }
  Status DismissReceived(const Ctx& ctx, const std::string& id) override {
    std::lock_guard l(mu);
    return FakeEngine::DismissReceived(ctx, id);
  }
  Status ReportApplyResult(const Ctx& ctx, const engine::ApplyResult& r) override {
    auto st = FakeEngine::ReportApplyResult(ctx, r);
    std::lock_guard l(mu);
    // The time is recorded even if the base class refused the report.
    if (r.outcome == engine::kApplyApplied) applied.push_back(std::chrono::steady_clock::now());
    return st;
  }
  // Admits `content` (stored before the loop started) and signals it.
  void Admit(const std::string& receipt, const std::string& content) {
    std::function<void()> s;
    {
      std::lock_guard l(mu);
      engine::ReceivedContent r;
      r.receipt_id = receipt;
      r.content.id = content;
      r.apply_state = "available";
      received.insert(received.begin(), r);
      // The callback is copied under the lock and run after it is released; called while locked,
      // it would deadlock if it went on to ListReceived.
      s = signal;
    }
    if (s) s();
  }
  bool Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  size_t Applied() {
    std::lock_guard l(mu);
    return applied.size();
  }
  // Guards `received`, `signal`, `asked` and `applied`.
  std::mutex mu;
  std::function<void()> signal;
  bool asked = false;
  std::vector<std::chrono::steady_clock::time_point> applied;

 private:
  const bool signals_;
};

// The stager the tests use: in-memory parts become representations.
inline InputStager MemoryStager() {
  return [](const clip::Snapshot& s) -> Result<StagedInput> {
    // The input holds raw pointers to the readers, so both live in one shared object that the
    // staged result keeps alive.
    struct Held {
      engine::content::ContentInput input;
      std::vector<std::unique_ptr<wire::MemoryReader>> readers;
    };
    auto h = std::make_shared<Held>();
    for (const clip::Part& p : s.parts) {
      if (p.data.empty()) continue;
      // The reader is given a span over the part's bytes, not a copy made here, so the snapshot
      // should outlive the import.
      h->readers.push_back(std::make_unique<wire::MemoryReader>(std::span<const uint8_t>(p.data)));
      h->input.Representations.push_back({p.format, static_cast<int64_t>(p.data.size()), h->readers.back().get()});
    }
    // Files are refused only when no part had bytes; beside a text part they are passed over. With
    // neither, the staged input is empty and ImportContent refuses it.
    if (h->input.Representations.empty() && !s.files.empty()) {
      return Fail(engine::NewErr(engine::kUnsupported, "files are not staged here"));
    }
    return StagedInput{&h->input, h};
  };
}

}  // namespace kivo::clipboardintegration::testing
