#include "engine/relaysend/sender_delete.h"
#include "internal/base/thread_name.h"

#include <thread>

namespace kivo::engine::relaysend {

namespace {

struct Job {
  std::shared_ptr<relayclient::Client> client;
  std::string mailbox, token, transfer;
  DeleteRetry retry;
  runtime::Clock* clock = nullptr;
};

// One try; notes it on the trail.
bool Try(const Job& j, int attempt) {
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kDeleteTimeout, j.clock);
  auto r = j.client->DeleteTransferAsSender(ctx, j.mailbox, j.token, j.transfer);
  cancel();
  const bool last = r.has_value() || attempt >= kDeleteRetries || !j.retry.start_work;
  if (j.retry.trail && (!r || attempt > 0)) {
    j.retry.trail(DeleteNote{j.transfer, attempt, r.has_value(), last, r ? std::string() : r.error().Text()});
  }
  return r.has_value();
}

void Schedule(std::shared_ptr<const Job> j, int attempt) {
  const runtime::Duration wait = kDeleteFirstBackoff * (1 << (attempt - 1));
  j->clock->AfterFunc(wait, [j, attempt] {
    // Off the clock's timer task: a try may take its whole deadline.
    if (!j->retry.start_work()) return;
    // Detached: it holds the shared job only, and counts as the owner's work (start_work/end_work).
    std::thread([j, attempt] {
      base::NameThread("sender-delete");
      const bool ok = Try(*j, attempt);
      if (!ok && attempt < kDeleteRetries) Schedule(j, attempt + 1);
      if (j->retry.end_work) j->retry.end_work();
    }).detach();
  });
}

}  // namespace

bool DeleteAsSender(std::shared_ptr<relayclient::Client> client, std::string mailbox, std::string token,
                    std::string transfer_id, const DeleteRetry& retry) {
  auto j = std::make_shared<Job>(
      Job{std::move(client), std::move(mailbox), std::move(token), std::move(transfer_id), retry, retry.clock});
  if (j->clock == nullptr) j->clock = &runtime::SystemClock();
  if (Try(*j, 0)) return true;
  if (retry.start_work) Schedule(j, 1);
  return false;
}

}  // namespace kivo::engine::relaysend
