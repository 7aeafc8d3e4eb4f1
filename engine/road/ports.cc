// Defaults of the port methods added after the first adapters were written.
#include "engine/road/ports.h"

namespace kivo::engine::road {

void PipelinePort::EnqueueCommitEnrichment(int64_t, std::string_view, std::string_view,
                                           const std::vector<std::string>&) {}
void PipelinePort::PublishCue(std::string_view, const Processed&) {}

// An error, not false, so a store that cannot tell is never read as "not blocked".
Result<bool> HistoryPort::HistorySyncBlocked(std::string_view) {
  return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true));
}

// CommitLAN and deliverHedged refuse on this error, so without a working lookup neither commits a
// transfer that might be a repeat.
Result<std::optional<bool>> ReceiveStorePort::LookupDedup(const DedupKey&, int64_t, int64_t) {
  return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true));
}

Result<uint64_t> ReceiveStorePort::NextSendSequence(const runtime::Context&) {
  return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true));
}

// Not marked for retry, unlike the others: a store without the check refuses every original image.
Status ReceiveStorePort::CheckOriginalImage(const runtime::Context&, int, std::string_view, int64_t) {
  return Fail(NewErr(kUnavailable, "received images cannot be checked"));
}

}  // namespace kivo::engine::road
