#include "internal/pluginproc/bridge_util.h"
#include "internal/base/thread_name.h"

#include <thread>

namespace kivo::pluginproc {
namespace {

// Texts up to this size are handed to the connection, which writes them
// when the plug-in's first credit arrives: no task is worth its start, and
// the caller need not wake for the credit.
constexpr size_t kInlineText = 64 << 10;
constexpr size_t kCopyChunk = 64 << 10;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Result<rpc::Item> WireItem(rpc::Conn& conn, uint64_t root, const plugin::Item& item, std::string_view purpose,
                           TextSend& text) {
  rpc::Item w;
  w.id = item.id;
  w.type = item.type;
  w.formats = item.formats;
  w.origin = rpc::Origin{item.origin.kind, item.origin.device_id, item.origin.plugin_id};
  w.source_application = item.source_application;
  for (const auto& f : item.files) {
    if (f.size < 0) return Fail(rpc::RpcError("invalid_argument"));
    w.files.push_back(rpc::File{f.name, rpc::U64{static_cast<uint64_t>(f.size)}});
  }
  if (!item.text.empty()) {
    auto ns = conn.NewSend(conn.context(), root, std::string(purpose), item.text.size());
    if (!ns) return Fail(ns.error());
    w.text = ns->desc;
    text.stream = std::move(ns->stream);
    text.text = item.text;
  }
  return w;
}

void WriteText(const std::shared_ptr<Session>& s, TextSend& text) {
  if (!text.stream) return;
  if (text.text.size() <= kInlineText) {
    // Sent by the connection as soon as the plug-in grants credit; the
    // call's own wait bounds it (a call that ends drops what is left).
    (void)text.stream->HandOver(std::move(text.text));
    return;
  }
  // Detached: it owns the stream and the text and holds the session; the connection's end ends the write.
  std::thread([s, stream = std::move(text.stream), body = std::move(text.text)] {
    base::NameThread("plugin-text");
    if (stream->Write(Bytes(body))) (void)stream->Close();
  }).detach();
}

std::vector<rpc::ActionPart> WireParts(const std::vector<plugin::ActionPart>& parts, Status& bad) {
  std::vector<rpc::ActionPart> out;
  for (const auto& p : parts) {
    if (p.size < 0) {
      bad = Fail(rpc::RpcError("invalid_argument"));
      return {};
    }
    out.push_back(rpc::ActionPart{p.mime, p.file, p.name, rpc::U64{static_cast<uint64_t>(p.size)}});
  }
  return out;
}

PartAccess::PartAccess(runtime::Context run_ctx, runtime::CancelFunc cancel_run,
                       std::function<std::vector<plugin::ActionPart>()> parts, Opener open, std::string purpose)
    : run_ctx_(std::move(run_ctx)),
      cancel_run_(std::move(cancel_run)),
      parts_(std::move(parts)),
      open_(std::move(open)),
      purpose_(std::move(purpose)) {}

std::shared_ptr<PartAccess> NewPartAccess(runtime::Context run_ctx, runtime::CancelFunc cancel_run,
                                          std::function<std::vector<plugin::ActionPart>()> parts,
                                          PartAccess::Opener open, std::string purpose) {
  auto p = std::shared_ptr<PartAccess>(
      new PartAccess(std::move(run_ctx), std::move(cancel_run), std::move(parts), std::move(open), std::move(purpose)));
  p->self_ = p;
  return p;
}

std::optional<Error> PartAccess::HostFailure() const {
  base::MutexLock l(mu_);
  return host_failure_;
}

void PartAccess::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  while (opening_ > 0) opened_.Wait(mu_);
}

void PartAccess::Finish(const std::shared_ptr<PartTransfer>& t) {
  std::call_once(t->once, [&] {
    t->cancel();
    {
      base::MutexLock l(mu_);
      --live_;
    }
    t->done.Fire();
  });
}

Result<std::string> PartAccess::Open(const std::shared_ptr<Session>& s, const rpc::Call& call) {
  rpc::OpenActionPart req;
  if (!rpc::DecodeValue(call.params, req)) return Fail(rpc::RpcError("invalid_argument"));
  auto t = std::make_shared<PartTransfer>();
  runtime::Context part_ctx = runtime::Context::Background();
  uint64_t size = 0;
  {
    base::MutexLock l(mu_);
    if (!parts_ || !open_ || closed_ || run_ctx_.Done()) return Fail(rpc::RpcError("permission_denied"));
    auto list = parts_();
    if (req.index < 0 || req.index >= static_cast<int64_t>(list.size()) || read_.contains(req.index))
      return Fail(rpc::RpcError("invalid_argument"));
    if (list[req.index].size < 0) return Fail(rpc::RpcError("invalid_argument"));
    if (live_ >= kMaxLiveParts) return Fail(rpc::RpcError("resource_exhausted"));
    auto [c, cancel] = runtime::Context::WithCancel(run_ctx_);
    part_ctx = c;
    t->cancel = cancel;
    size = static_cast<uint64_t>(list[req.index].size);
    read_.insert(req.index);
    transfers_[req.index] = t;
    ++live_;
    ++opening_;
  }
  auto reader = open_(part_ctx, req.index);
  {
    base::MutexLock l(mu_);
    --opening_;
    opened_.SignalAll();
  }
  if (!reader) {
    Finish(t);
    return Fail(rpc::RpcError("unavailable"));
  }
  if (size == 0) {
    (void)(*reader)->Close();
    Finish(t);
    return rpc::Encode(rpc::StreamDesc{rpc::U64{0}, rpc::U64{0}, purpose_});
  }
  auto ns = s->conn->NewSend(part_ctx, call.parent, purpose_, size);
  if (!ns) {
    (void)(*reader)->Close();
    Finish(t);
    return Fail(ns.error());
  }
  std::string desc = rpc::Encode(ns->desc);
  // Detached: it owns both streams and holds the bridge and the session; Finish(t) marks its end for waiters.
  std::thread([self = self_.lock(), s, t, part_ctx, r = std::move(*reader), st = std::move(ns->stream), size]() mutable {
    base::NameThread("plugin-part");
    self->Copy(std::move(s), std::move(t), std::move(part_ctx), std::move(r), std::move(st), size);
  }).detach();
  return desc;
}

void PartAccess::Copy(std::shared_ptr<Session> s, std::shared_ptr<PartTransfer> t, runtime::Context part_ctx,
                      std::unique_ptr<plugin::PartReader> reader, std::unique_ptr<rpc::SendStream> stream,
                      uint64_t size) {
  std::vector<uint8_t> buf(kCopyChunk);
  uint64_t copied = 0;
  std::optional<Error> host_err;  // the engine's reader failed or lied about the size
  std::optional<Error> send_err;  // the stream or the run ended
  while (!part_ctx.Done()) {
    auto n = reader->Read(buf);
    if (!n) {
      if (!n.error().Is(plugin::kEndOfPart)) host_err = n.error();
      break;
    }
    if (*n == 0) continue;
    if (copied + *n > size) {
      host_err = rpc::RpcError("source_changed");
      break;
    }
    if (auto w = stream->Write({buf.data(), *n}); !w) {
      send_err = w.error();
      break;
    }
    copied += *n;
  }
  if (!host_err && !send_err && !part_ctx.Done() && copied != size) host_err = rpc::RpcError("source_changed");
  if (host_err && !part_ctx.Done()) {
    // The plug-in did nothing wrong: end this run with the host's error
    // (the plug-in's request is cancelled) and keep the connection.
    {
      base::MutexLock l(mu_);
      if (!host_failure_) host_failure_ = *host_err;
    }
    cancel_run_();
  } else if (!host_err && !send_err && !part_ctx.Done()) {
    (void)stream->Close();
  }
  (void)reader->Close();
  Finish(t);
  (void)s;  // keeps the connection alive for the stream until here
}

Result<std::string> PartAccess::CloseOne(const runtime::Context& ctx, const rpc::Call& call) {
  rpc::OpenActionPart req;
  if (!rpc::DecodeValue(call.params, req)) return Fail(rpc::RpcError("invalid_argument"));
  std::shared_ptr<PartTransfer> t;
  {
    base::MutexLock l(mu_);
    auto it = transfers_.find(req.index);
    if (it == transfers_.end()) return Fail(rpc::RpcError("invalid_argument"));
    t = it->second;
  }
  t->cancel();
  if (auto st = t->done.Wait(ctx); !st) return Fail(st.error());
  return std::string();
}

void DrainInto(const std::shared_ptr<Session>& s, std::unique_ptr<rpc::RecvStream> stream,
               std::shared_ptr<StreamSink> sink) {
  // Detached: it owns the stream and holds the session and the sink, whose done signal waiters use.
  std::thread([s, stream = std::move(stream), sink] {
    base::NameThread("plugin-drain");
    std::vector<uint8_t> chunk(kCopyChunk);
    for (;;) {
      auto n = stream->Read(chunk);
      if (!n) {
        if (!n.error().Is(rpc::kEOF)) sink->err = n.error();
        break;
      }
      sink->buf.insert(sink->buf.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    }
    stream->Close();
    sink->done.Fire();
  }).detach();
}

}  // namespace kivo::pluginproc
