// PeerSendSource: the engine's send source for one attempt of one send over
// one session. The plug-in reads no byte of content before Authorize has
// re-checked, at the moment of sending, that the session is still live and
// trusted, that sync allows every part's content type and that the content
// fits the limits; only then are the part readers opened (all of them, up
// front, so a grant is only issued for content that can be read). Each
// part's reader is handed out once; progress only moves forward and is
// forwarded to the operation's target.
//
// Ownership: the send job makes one source per attempt, hands it to the
// plug-in's Send, and closes it when Send returns (Close also runs at
// destruction). Readers not taken are closed by Close; a taken reader is
// the plug-in's to close.
//
// Thread-safety: the plug-in may call Authorize, OpenPart and
// ReportProgress from its own tasks. mu_ guards the grant, the readers and
// the progress; no store, engine or plug-in call is made while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/peer_backend.h"
#include "internal/base/mutex.h"
#include "plugin/plugin.h"

namespace kivo::engine::peer {

// Opening one stored part for a grant may take this long.
inline constexpr runtime::Duration kOpenPartTimeout = std::chrono::seconds(30);

// Content classes of the type check.
bool IsFileClassPart(const road::PartRec& p);
bool IsImageClassPart(const road::PartRec& p);

class PeerSendSource final : public plugin::SendSource {
 public:
  struct Args {
    std::shared_ptr<PeerProcBackend> b;
    road::BackendView view;
    std::string conn, token;
    std::shared_ptr<road::BackendHost> host;  // may be null
    road::TargetKey key;
  };
  explicit PeerSendSource(Args a);
  ~PeerSendSource() override;
  PeerSendSource(const PeerSendSource&) = delete;
  PeerSendSource& operator=(const PeerSendSource&) = delete;

  Result<rpc::SendGrant> Authorize(const runtime::Context& ctx, const rpc::Authorize& req) override
      EXCLUDES(mu_);
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const runtime::Context& ctx, const std::string& grant_id,
                                                       int64_t index) override EXCLUDES(mu_);
  Status ReportProgress(const runtime::Context& ctx, const rpc::SendProgress& p) override EXCLUDES(mu_);

  // A grant was issued.
  bool Authorized() EXCLUDES(mu_);
  // Closes every reader not handed out; later OpenPart calls are refused.
  void Close() EXCLUDES(mu_);

 private:
  // The checks of steps before the readers are opened; the state revision.
  Result<uint64_t> check(const runtime::Context& ctx, const rpc::Authorize& req);

  const Args a_;
  const int64_t total_;
  const int64_t count_;
  base::Mutex mu_;
  std::string grant_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<plugin::PartReader>> handles_ GUARDED_BY(mu_);
  uint64_t last_bytes_ GUARDED_BY(mu_) = 0;
  bool awaiting_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::engine::peer
