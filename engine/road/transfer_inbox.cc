/*
 * Takes a transfer offer through admission to delivery, and removes received entries on request.
 * AdmitTransfer checks the offer, reserves it through AdmitReceive and only then makes a
 * directory; the TransferInbox it returns holds both the directory and the admission. Complete or
 * Abort later ends that admission through Done. DismissReceived works on the received_ list
 * instead.
 */
#include "engine/road/transfer_inbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "engine/road/road_internal.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::road {

// Representations are copied into the snapshot, but files go by path, so they must still be in
// place when Done runs. Results other than delivered or committed, kAlreadyCommitted among them,
// are reported as unavailable.
Status TransferInbox::Complete(const TransferContent& content) {
  clip::Snapshot snap;
  for (const auto& r : content.representations) {
    clip::Part p;
    p.format = r.mime;
    p.data.assign(r.data.begin(), r.data.end());
    snap.parts.push_back(std::move(p));
  }
  for (const auto& f : content.files) snap.files.push_back(clip::File{f.name, f.path, f.size, false});
  const ReceiveResult r = admission_->Done(snap, dir_, true);
  if (r == ReceiveResult::kDelivered || r == ReceiveResult::kCommitted) return Ok();
  return Fail(NewErr(kUnavailable, "the transfer was not delivered"));
}

void TransferInbox::Abort() {
  std::error_code ec;
  // Removal errors land in ec and are ignored, so the admission is ended even when files remain.
  std::filesystem::remove_all(dir_, ec);
  admission_->Done({}, "", false);
}

Result<std::unique_ptr<TransferInbox>> Road::AdmitTransfer(Engine& e, const TransferOffer& offer) {
  Attach(e);
  auto invalid = [] { return NewErr(kInvalidArgument, "invalid transfer offer"); };
  if (offer.transfer_id.empty() || offer.view.empty() || offer.parts.empty() || offer.parts.size() > 4096) {
    return Fail(invalid());
  }
  ReceiveRequest req;
  req.backend = "kivo.transfer";
  req.channel = "transfer";
  req.ephemeral = true;
  req.transfer = offer.transfer_id;
  req.view = offer.view;
  for (const auto& p : offer.parts) {
    if (p.size < 0) return Fail(invalid());
    if (!p.file) {
      // An in-memory part needs at least one byte, while a file may be empty.
      if (p.size < 1) return Fail(invalid());
      if (p.size > (int64_t{64} << 20)) return Fail(NewErr(kLimitExceeded, "transfer part is too large"));
    } else {
      if (p.name.empty() || p.name.size() > 255) return Fail(invalid());
      if (p.size > (int64_t{4} << 30)) return Fail(NewErr(kLimitExceeded, "transfer part is too large"));
    }
    req.total += p.size;
    // Checked after each part: with parts and running total both capped at 4 GiB, the sum stays
    // within 8 GiB and cannot overflow.
    if (req.total > (int64_t{4} << 30)) return Fail(NewErr(kLimitExceeded, "transfer is too large"));
    std::string mime(textutil::TrimSpace(p.mime));
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    // Files are admitted without a type; for other parts " Text/Plain " becomes "text/plain".
    req.parts.push_back(ReceivePart{p.file, p.size, p.file ? std::string() : mime});
  }
  auto admitted = AdmitReceive(e, req);
  if (admitted.result != ReceiveResult::kAdmitted) {
    return Fail(NewErr(kPermissionDenied, "the engine did not accept this transfer"));
  }
  const std::string dir = admitted.admission->Inbox() + "/" + cryptoutil::RandHex(16);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Narrows the new directory to its owner. On failure the admission is ended first, or its
  // reservation would stay held.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    admitted.admission->Done({}, "", false);
    return Fail(NewErr(kUnavailable, "cannot prepare the transfer inbox"));
  }
  return std::make_unique<TransferInbox>(dir, admitted.admission);
}

Status Road::DismissReceived(Engine& e, std::string_view receipt_id) {
  Attach(e);
  Status out = Ok();
  ContentPtr released;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    auto it = std::find_if(received_.begin(), received_.end(),
                           [&](const auto& r) { return r->rc.receipt_id == receipt_id; });
    if (it == received_.end()) {
      // Saying "dismissed" for a receipt that was never there would hide a
      // wrong id from the caller.
      out = Fail(NewErr(kNotFound, "no such received content (it may have expired)"));
      return;
    }
    if ((*it)->locked) {
      out = Fail(NewErr(kInUse, "the content is being applied"));
      return;
    }
    // Moved out so that the reference is dropped after both locks are released.
    released = std::move((*it)->content);
    received_.erase(it);
    v.publish({kEventReceived});
  });
  if (released) deps_.content->Unref(released);
  return out;
}

}  // namespace kivo::engine::road
