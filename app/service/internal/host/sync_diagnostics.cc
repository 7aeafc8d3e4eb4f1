/*
 * Translates sync records field by field between the service's observability form and the peer
 * layer's form, where durations are plain nanosecond counts on one side and chrono values on the
 * other. Events flow from the plug-in through an observer into the controller, and the controller
 * pulls batches back by epoch through a collector callback. Both directions use the same
 * conversion, so a field added to one record type has to be added to both functions here.
 */
#include "app/service/internal/host/sync_diagnostics.h"

#include <chrono>
#include <utility>
#include <vector>

namespace kivo::host {

syncdiag::Record FromSyncRecord(const observability::SyncRecord& r) {
  syncdiag::Record x;
  x.Epoch = r.epoch;
  x.Kind = r.kind;
  x.Phase = r.phase;
  x.Direction = r.direction;
  x.Result = r.result;
  x.Reason = r.reason;
  x.Expected = r.expected;
  x.Duration = std::chrono::nanoseconds(r.duration_ns);
  x.WriteSlotWait = std::chrono::nanoseconds(r.write_slot_wait_ns);
  x.BodyDuration = std::chrono::nanoseconds(r.body_duration_ns);
  x.AckWait = std::chrono::nanoseconds(r.ack_wait_ns);
  x.ReceiptStage = r.receipt_stage;
  x.Path = r.path;
  x.From = r.from;
  x.To = r.to;
  x.ContentKind = r.content_kind;
  x.Declared = r.declared;
  x.Bytes = r.bytes;
  return x;
}

observability::SyncRecord ToSyncRecord(const syncdiag::Record& r) {
  // Casts whatever chrono unit it is given, so the counts below are nanoseconds by construction.
  const auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  observability::SyncRecord x;
  x.epoch = r.Epoch;
  x.kind = r.Kind;
  x.phase = r.Phase;
  x.direction = r.Direction;
  x.result = r.Result;
  x.reason = r.Reason;
  x.expected = r.Expected;
  x.duration_ns = ns(r.Duration);
  x.write_slot_wait_ns = ns(r.WriteSlotWait);
  x.body_duration_ns = ns(r.BodyDuration);
  x.ack_wait_ns = ns(r.AckWait);
  x.receipt_stage = r.ReceiptStage;
  x.path = r.Path;
  x.from = r.From;
  x.to = r.To;
  x.content_kind = r.ContentKind;
  x.declared = r.Declared;
  x.bytes = r.Bytes;
  return x;
}

namespace {

// One object serves three interfaces and keeps no state of its own beyond the shared controller.
class SyncObserver final : public syncdiag::Observer,
                           public syncdiag::ConnectionLogger,
                           public syncdiag::TransferLogger {
 public:
  explicit SyncObserver(std::shared_ptr<observability::Controller> c) : c_(std::move(c)) {}
  void RecordSync(const syncdiag::Record& r) override { c_->RecordSync(ToSyncRecord(r)); }
  uint64_t SyncEpoch() override { return c_->SyncEpoch(); }
  void WakeSync() override { c_->WakeSync(); }
  void LogSyncConnection(const syncdiag::Record& r) override { c_->LogSyncConnection(ToSyncRecord(r)); }
  void LogSyncTransfer(const syncdiag::Record& r) override { c_->LogSyncTransfer(ToSyncRecord(r)); }

 private:
  std::shared_ptr<observability::Controller> c_;
};

}  // namespace

std::shared_ptr<syncdiag::Observer> NewSyncObserver(std::shared_ptr<observability::Controller> c) {
  return std::make_shared<SyncObserver>(std::move(c));
}

void ConnectSyncDiagnostics(const std::shared_ptr<observability::Controller>& c,
                            const std::shared_ptr<plugins::nettrell::Plugin>& p) {
  p->Observe(NewSyncObserver(c));
  // The observer owns the controller, so a strong plug-in pointer here would close an ownership
  // cycle if the plug-in keeps its observer.
  c->SetSyncCollector([weak = std::weak_ptr<plugins::nettrell::Plugin>(p)](uint64_t epoch) {
    std::pair<std::vector<observability::SyncRecord>, bool> out{{}, false};
    // The locked pointer keeps the plug-in alive until its records have been converted.
    auto plugin = weak.lock();
    if (!plugin) return out;
    auto [records, more] = plugin->Collect(epoch);
    out.first.reserve(records.size());
    for (const auto& r : records) out.first.push_back(ToSyncRecord(r));
    out.second = more;
    return out;
  });
}

}  // namespace kivo::host
