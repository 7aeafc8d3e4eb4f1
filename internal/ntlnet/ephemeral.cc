/*
 * Provides a listener and a dialler that run on freshly generated keys and store nothing. An
 * incoming connection waits in its handler, which queues a pointer to its own local variable;
 * Accept moves the connection out of it and wakes the handler. All of this runs under the queue's
 * mutex.
 */
#include "internal/ntlnet/ephemeral.h"

#include <algorithm>
#include <thread>

namespace kivo::ntlnet {

Result<std::unique_ptr<EphemeralListener>> ListenEphemeral(Logf logf, std::string listen_address) {
  std::unique_ptr<EphemeralListener> l(new EphemeralListener());
  auto psk = nettrell::NewPresharedKey();
  if (!psk) return Fail(psk.error().Wrap("start nettrell"));
  l->srv_.Key = nettrell::NodePrivate::Generate();
  l->srv_.PresharedKey = *psk;
  l->srv_.Logf = std::move(logf);
  l->srv_.ListenAddress = std::move(listen_address);
  // The handlers share the queue and do not refer to the listener object.
  std::shared_ptr<EphemeralListener::Queue> q = l->q_;
  l->srv_.OnTCP = [q](uint16_t) -> nettrell::ConnHandler {
    return [q](std::shared_ptr<nettrell::TcpConn> c) {
      // Unbuffered: the connection is handed over only when an Accept
      // takes it; a listener that closes first gets it closed.
      {
        base::MutexLock lk(q->mu);
        q->offered.push_back(&c);
        q->cv.SignalAll();
        while (!q->done && std::find(q->offered.begin(), q->offered.end(), &c) != q->offered.end())
          q->cv.Wait(q->mu);
        if (c == nullptr) return;  // taken by an Accept
        // Reached only after closing began with the connection untaken; the pointer must leave the
        // queue before the local it points to ends.
        std::erase(q->offered, &c);
      }
      (void)c->Close();
    };
  };
  if (auto st = l->srv_.Start(); !st) {
    (void)l->srv_.Close();
    return Fail(st.error().Wrap("start nettrell"));
  }
  l->addr_ = l->srv_.NettrellAddr();
  return l;
}

EphemeralListener::~EphemeralListener() { (void)Close(); }

Result<std::unique_ptr<Conn>> EphemeralListener::Accept() {
  base::MutexLock lk(q_->mu);
  while (!q_->done && q_->offered.empty()) q_->cv.Wait(q_->mu);
  if (q_->done) return Fail(nettrell::kErrClosedConn);
  std::shared_ptr<nettrell::TcpConn>* slot = q_->offered.front();
  q_->offered.pop_front();
  std::shared_ptr<nettrell::TcpConn> c = std::move(*slot);  // the handler sees its slot empty
  q_->cv.SignalAll();
  return std::unique_ptr<Conn>(new TunnelConn(std::move(c)));
}

base::Status EphemeralListener::Close() {
  bool first = false;
  std::call_once(once_, [this, &first] {
    first = true;
    {
      base::MutexLock lk(q_->mu);
      // Set before the server closes, because a waiting handler leaves only when taken or done.
      q_->done = true;
      q_->cv.SignalAll();
    }
    close_result_ = srv_.Close();
  });
  // Later calls report success, whatever the first one returned.
  return first ? close_result_ : base::Status{};
}

Result<std::unique_ptr<ClientConn>> DialEphemeral(const runtime::Context& ctx, std::string_view addr, uint16_t port,
                                                  Logf logf, std::string listen_address) {
  // Checked first, as the loop below would retry a bad address until the context ends.
  if (!nettrell::ParseAddr(addr)) return Fail(kErrInvalidPeerAddress);
  auto client = std::make_shared<nettrell::Client>();
  client->Server = std::string(addr);
  client->Key = nettrell::NodePrivate::Generate();
  client->Logf = std::move(logf);
  client->ListenAddress = std::move(listen_address);
  for (;;) {
    auto c = client->DialTCPPort(ctx, port);
    // The release function holds the client, keeping it alive as long as the connection object.
    if (c) return std::make_unique<ClientConn>(std::move(*c), nullptr, [client] { (void)client->Close(); });
    if (ctx.WaitFor(kEphemeralRetry)) break;
  }
  (void)client->Close();
  // The context's error is returned; the failures of single dials are not reported.
  return Fail(*ctx.Err());
}

}  // namespace kivo::ntlnet
