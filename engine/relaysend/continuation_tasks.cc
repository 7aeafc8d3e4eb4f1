#include "engine/relaysend/continuation_tasks.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::relaysend {

namespace {
// Long enough never to end a wait by itself: every wait here ends with
// its write or its context.
constexpr runtime::Duration kNoTimeout = std::chrono::hours(24);
}  // namespace

SessionChunkWriter::~SessionChunkWriter() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

bool SessionChunkWriter::Start(const runtime::Context& ctx, int64_t index, std::vector<uint8_t> chunk) {
  if (q_) return false;
  q_ = std::make_shared<AckQueue<Status>>(1);
  if (signal_) q_->Listen(signal_);
  tasks_.emplace_back([this, ctx, index, chunk = std::move(chunk), q = q_] {
    base::NameThread("chunk-writer");
    q->Push(bridge_.SendRelayChunk(ctx, peer_, transfer_, index, chunk));
  });
  return true;
}

std::optional<Status> SessionChunkWriter::TryTake() {
  if (!q_) return std::nullopt;
  auto r = q_->TryPop();
  if (r) q_.reset();
  return r;
}

std::optional<Status> SessionChunkWriter::Wait(const runtime::Context& ctx, runtime::Clock& clock) {
  if (!q_) return std::nullopt;
  auto [woke, r] = q_->Wait(ctx, clock, kNoTimeout);
  if (woke != AckQueue<Status>::Woke::kItem) return std::nullopt;
  q_.reset();
  return r;
}

void EndContinuationRun(RunEnd& e) {
  runtime::Clock& clock = e.clock != nullptr ? *e.clock : runtime::SystemClock();
  const bool received = e.stage == kStageRemoteReceived;
  if (e.writer != nullptr && e.route == kRouteP2P && received && e.writer->InFlight()) {
    // The peer has the content; the last write's answer is still worth
    // having unless the run itself ends first.
    if (!e.writer->Wait(e.run_ctx, clock)) e.writer->Forget();
  }
  if (e.cancel_run) e.cancel_run();
  if (e.writer != nullptr && e.writer->InFlight()) {
    (void)e.writer->Wait(runtime::Context::Background(), clock);
  }
  if (e.unregister) e.unregister();
  if (e.relay != nullptr) e.relay->Stop(e.keep_stored, received);
}

}  // namespace kivo::engine::relaysend
