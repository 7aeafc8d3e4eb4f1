// Fakes of a peer receive's neighbours, for its tests and its benchmark:
// a road whose admissions record how they end, and the plug-in's side of a
// clip body (parts handed out in small reads).
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/peer/receive_road.h"
#include "internal/base/mutex.h"
#include "plugin/plugin.h"
#include "plugin/records.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer::testing {

// An admission that records how it was ended.
class FakeAdmission final : public road::Admission {
 public:
  explicit FakeAdmission(std::string inbox, std::string answer, std::optional<Error> failure = std::nullopt)
      : inbox_(std::move(inbox)), answer_(std::move(answer)), failure_(std::move(failure)) {}
  const std::string& Inbox() const override { return inbox_; }
  // Ending an admission twice is not refused: each of the three endings adds to ends, so a test
  // can check that exactly one happened. The last snap and dir given to Done or Complete win.
  road::ReceiveResult Done(const clip::Snapshot& snap, const std::string& dir, bool) override {
    base::MutexLock l(mu);
    ++ends;
    this->snap = snap;
    this->dir = dir;
    return road::ReceiveResult::kCommitted;
  }
  road::ReceiveResult Fail(const Error& err) override {
    base::MutexLock l(mu);
    ++ends;
    // Only the error's code is kept, in call order.
    fails.push_back(rpc::CodeOf(err));
    return road::ReceiveResult::kRefused;
  }
  std::string Complete(const clip::Snapshot& snap, const std::string& dir) override {
    base::MutexLock l(mu);
    ++ends;
    // Tells this ending from Done, which also fills snap and dir but leaves completes alone.
    ++completes;
    this->snap = snap;
    this->dir = dir;
    // What a delivery sees of the staged files while it holds them.
    for (const auto& p : snap.parts)
      if (!p.path.empty()) staged_existed = staged_existed && std::filesystem::exists(p.path);
    return answer_;
  }
  std::optional<Error> Failure() const override { return failure_; }
  std::optional<runtime::Context> SharedContext() const override { return std::nullopt; }
  bool MarkDiscard() override { return false; }
  void Discard() override {}

  // Public so that a test can hold it while reading the guarded fields below.
  base::Mutex mu;
  int ends GUARDED_BY(mu) = 0;
  int completes GUARDED_BY(mu) = 0;
  std::vector<std::string> fails GUARDED_BY(mu);
  clip::Snapshot snap GUARDED_BY(mu);
  std::string dir GUARDED_BY(mu);
  // Latched: one missing file turns it false for good. Parts without a path are skipped, so a
  // snapshot with no staged files leaves it true.
  bool staged_existed GUARDED_BY(mu) = true;

 private:
  // Set once and const, which is why Inbox() can return a reference without taking mu.
  const std::string inbox_, answer_;
  const std::optional<Error> failure_;
};

// Stands in for the road and keeps what it is told. Set result, answer, failure and the inbox
// before the receive starts, since Admit reads them at the time of the call.
class FakeRoad final : public ReceiveRoad {
 public:
  void SetInbox(std::string inbox) {
    base::MutexLock l(mu);
    inbox_ = std::move(inbox);
  }
  road::Admitted Admit(const road::ReceiveRequest& req) override {
    base::MutexLock l(mu);
    // Recorded before the result is looked at, so refused requests are listed too.
    requests.push_back(req);
    if (result != road::ReceiveResult::kAdmitted) return road::Admitted{result, nullptr};
    // The admission copies answer and failure now; changing them later affects only later
    // admissions. It is shared with last, so a test can inspect it after the caller lets go. A
    // refusal leaves last at the earlier admission.
    last = std::make_shared<FakeAdmission>(inbox_, answer, failure);
    return road::Admitted{result, last};
  }
  bool AuditKept() override { return true; }
  std::string StartOp(std::function<void()> discard, ReceiveOperation init) override {
    base::MutexLock l(mu);
    // Entries are not erased, so with ids taken from here the size gives a new number each time:
    // op-1, then op-2.
    const std::string id = "op-" + std::to_string(ops.size() + 1);
    ops[id] = Op{init, std::move(discard), std::nullopt};
    return id;
  }
  // The guard is dropped unasked, so DiscardOp runs its hook without consulting it.
  void DiscardGuard(const std::string&, std::function<bool()>) override {}
  void Progress(const std::string& op, int64_t bytes, int part) override {
    base::MutexLock l(mu);
    ops[op].init.progress.bytes_received = bytes;
    ops[op].init.progress.part_index = part;
  }
  void Describe(const std::string& op, std::string_view kind, int file_count) override {
    base::MutexLock l(mu);
    ops[op].init.content_kind = std::string(kind);
    ops[op].init.file_count = file_count;
  }
  void Finish(const std::string& op, std::string_view state, const std::optional<Error>& err) override {
    base::MutexLock l(mu);
    ops[op].init.state = std::string(state);
    // A later Finish without an error resets err but leaves the code of the earlier one.
    if (err) ops[op].code = rpc::CodeOf(*err);
    ops[op].err = err;
  }
  void Refused(const Refusal& r) override {
    base::MutexLock l(mu);
    refusals.push_back(r);
  }
  // The user discards the only operation (runs its hook).
  void DiscardOp(const std::string& op) {
    std::function<void()> hook;
    {
      // The hook is copied out under the lock and run after it is released, because it may lead
      // back into Finish or Progress, which lock mu themselves. The state is set first, so a
      // Finish from the hook overwrites "discarded".
      base::MutexLock l(mu);
      hook = ops[op].discard;
      ops[op].init.state = "discarded";
    }
    if (hook) hook();
  }

  struct Op {
    ReceiveOperation init;
    std::function<void()> discard;
    std::optional<std::string> code;
    std::optional<Error> err;
  };
  base::Mutex mu;
  road::ReceiveResult result GUARDED_BY(mu) = road::ReceiveResult::kAdmitted;
  std::string answer GUARDED_BY(mu) = "committed";
  // What a failed delivery says of itself (Admission::Failure).
  std::optional<Error> failure GUARDED_BY(mu);
  std::vector<road::ReceiveRequest> requests GUARDED_BY(mu);
  std::shared_ptr<FakeAdmission> last GUARDED_BY(mu);
  std::map<std::string, Op> ops GUARDED_BY(mu);
  std::vector<Refusal> refusals GUARDED_BY(mu);

 private:
  std::string inbox_ GUARDED_BY(mu);
};

// ---- the plug-in's side of one clip body ----

// A part body handed out in small reads; `on_read` runs before each read.
class BytesBody final : public plugin::PartReader {
 public:
  BytesBody(std::string b, std::function<void()> on_read, size_t chunk = 7)
      : b_(std::move(b)), on_read_(std::move(on_read)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // Runs ahead of the failure and end checks, so it also fires for the read that reports the
    // end.
    if (on_read_) on_read_();
    if (fail_) return kivo::Fail(*fail_);
    if (at_ >= b_.size()) return kivo::Fail(Error::Of(plugin::kEndOfPart));
    // With the default chunk, a 20-byte body read into a 64-byte buffer comes as 7, 7 and 6 bytes;
    // the fourth read gives kEndOfPart.
    const size_t n = std::min({p.size(), b_.size() - at_, chunk_});
    std::copy_n(b_.data() + at_, n, p.data());
    at_ += n;
    return n;
  }
  Status Close() override { return Ok(); }
  std::optional<Error> fail_;

 private:
  std::string b_;
  size_t at_ = 0;
  std::function<void()> on_read_;
  size_t chunk_;
};

struct Body {
  // Handed out as given, not checked against the position in the list, so a test can send indexes
  // out of order or twice.
  int64_t index;
  std::string bytes;
  std::optional<Error> error;  // the body's reads fail with it
};

class FakeParts final : public plugin::ReceiveParts {
 public:
  explicit FakeParts(std::vector<Body> bodies, std::function<void()> on_read = nullptr, size_t chunk = 7)
      : bodies_(std::move(bodies)), on_read_(std::move(on_read)), chunk_(chunk) {}
  Result<std::pair<int64_t, std::unique_ptr<plugin::PartReader>>> Next(const plugin::Context&) override {
    // The end of the list is told with the same error that ends a single part's body.
    if (next_ >= bodies_.size()) return kivo::Fail(Error::Of(plugin::kEndOfPart));
    const Body& b = bodies_[next_++];
    auto r = std::make_unique<BytesBody>(b.bytes, on_read_, chunk_);
    // A body with an error fails from its first read, so none of its bytes are handed out.
    r->fail_ = b.error;
    return std::pair<int64_t, std::unique_ptr<plugin::PartReader>>(b.index, std::move(r));
  }

 private:
  std::vector<Body> bodies_;
  size_t next_ = 0;
  std::function<void()> on_read_;
  size_t chunk_;
};

}  // namespace kivo::engine::peer::testing
