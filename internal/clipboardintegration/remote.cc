#include "internal/clipboardintegration/remote.h"

#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/clipboardintegration/adapter_host.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/localapi/client.h"
#include "internal/runtime/wake.h"

namespace kivo::clipboardintegration {
namespace {

using Json = nlohmann::json;

// The response body of a content read as the loop's reader.
class ResponseReader final : public wire::Reader {
 public:
  explicit ResponseReader(std::unique_ptr<api::Response> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    return r_->Read(reinterpret_cast<char*>(p.data()), p.size());
  }

 private:
  std::unique_ptr<api::Response> r_;
};

template <typename T, typename F>
Result<T> Decoded(Result<Json> v, F decode) {
  if (!v) return Fail(v.error());
  return decode(*v);
}

const Error* EngineErrorIn(const Error& e) { return e.FindCoded(); }

// The launch id: 16 characters of the standard base32 alphabet.
std::string NewLaunchID() { return RandomBase32(16); }

}  // namespace

AdapterTransport ClientTransport(std::shared_ptr<api::Client> client) {
  AdapterTransport t;
  t.call = [client](const Ctx& ctx, const std::string& session, const std::string& method, const Json& value,
                    Json* reply) { return client->AdapterCall(ctx, session, method, value, reply); };
  t.content = [client](const Ctx& ctx, const std::string& session, const std::string& lease,
                       const std::string& part) -> Result<std::unique_ptr<wire::Reader>> {
    auto r = client->AdapterContent(ctx, session, lease, part);
    if (!r) return Fail(r.error());
    return std::unique_ptr<wire::Reader>(std::make_unique<ResponseReader>(std::move(*r)));
  };
  t.capture_block = [client](const Ctx& ctx, const api::CaptureBlockReport& r) {
    return client->RecordCaptureBlock(ctx, r);
  };
  return t;
}

AdapterTransport HostTransport(
    AdapterHost& host, std::function<Result<std::string>(const Ctx&, const api::CaptureBlockReport&)> capture_block) {
  AdapterTransport t;
  t.call = [&host](const Ctx& ctx, const std::string& session, const std::string& method, const Json& value,
                   Json* reply) -> Status {
    auto r = method == "next" ? host.AdapterNext(ctx, session) : host.AdapterCall(ctx, session, method, value);
    if (!r) return Fail(r.error());
    if (reply != nullptr) *reply = std::move(*r);
    return Ok();
  };
  t.content = [&host](const Ctx& ctx, const std::string& session, const std::string& lease, const std::string& part) {
    return host.AdapterContent(ctx, session, lease, part);
  };
  t.capture_block = std::move(capture_block);
  t.self_limited = true;
  return t;
}

Status Remote::Send(const Ctx& ctx, const std::string& method, const Json& value) const {
  if (t_.self_limited) return t_.call(ctx, session_, method, value, nullptr);
  auto [c, cancel] = Ctx::WithTimeout(ctx, kAdapterCallLimit);
  auto st = t_.call(c, session_, method, value, nullptr);
  cancel();
  return st;
}

Result<Json> Remote::Call(const Ctx& ctx, const std::string& method, const Json& value) const {
  Json reply;
  Status st = Ok();
  if (t_.self_limited) {
    st = t_.call(ctx, session_, method, value, &reply);
  } else {
    auto [c, cancel] = Ctx::WithTimeout(ctx, kAdapterCallLimit);
    st = t_.call(c, session_, method, value, &reply);
    cancel();
  }
  if (!st) return Fail(st.error());
  return reply;
}

Result<engine::ApplyTicket> Remote::BeginApply(const Ctx& ctx, const engine::ApplyRequest& req) {
  return Decoded<engine::ApplyTicket>(Call(ctx, "apply", adapterwire::Encode(req)), adapterwire::DecodeApplyTicket);
}
Result<engine::ApplyTicket> Remote::BeginApplyHistory(const Ctx& ctx, const engine::ApplyHistoryRequest& req) {
  return Decoded<engine::ApplyTicket>(Call(ctx, "apply-history", adapterwire::Encode(req)),
                                      adapterwire::DecodeApplyTicket);
}
Status Remote::DismissReceived(const Ctx& ctx, const std::string& receipt_id) {
  return Send(ctx, "dismiss", receipt_id);
}
Result<std::string> Remote::FileReference(const Ctx& ctx, const std::string& lease_id, const std::string& part_id) {
  return Decoded<std::string>(Call(ctx, "reference", adapterwire::EncodePartRef(lease_id, part_id)),
                              adapterwire::DecodeString);
}
Result<std::vector<engine::ReceivedContent>> Remote::ListReceived(const Ctx& ctx) {
  return Decoded<std::vector<engine::ReceivedContent>>(Call(ctx, "received", nullptr), adapterwire::DecodeReceivedList);
}
Result<std::string> Remote::LocalFilePath(const Ctx& ctx, const std::string& lease_id, const std::string& part_id) {
  return Decoded<std::string>(Call(ctx, "path", adapterwire::EncodePartRef(lease_id, part_id)),
                              adapterwire::DecodeString);
}
Result<engine::ObservationResult> Remote::ObserveClipboard(const Ctx& ctx, const engine::Observation& obs) {
  return Decoded<engine::ObservationResult>(Call(ctx, "observe", adapterwire::Encode(obs)),
                                            adapterwire::DecodeObservationResult);
}
Result<std::unique_ptr<wire::Reader>> Remote::ReadContent(const Ctx& ctx, const std::string& lease_id,
                                                          const std::string& part_id) {
  // No limit of its own: the stream lives as long as its reader reads.
  return t_.content(ctx, session_, lease_id, part_id);
}
Status Remote::ReconcileClipboardFiles(const Ctx& ctx, const std::vector<std::string>& paths) {
  return Send(ctx, "reconcile", Json(paths));
}
Status Remote::ReleaseContent(const Ctx& ctx, const std::string& lease_id) {
  return Send(ctx, "release", lease_id);
}
Status Remote::ReportApplyResult(const Ctx& ctx, const engine::ApplyResult& res) {
  return Send(ctx, "report", adapterwire::Encode(res));
}
Result<engine::content::ContentHandle> Remote::RetainContent(const Ctx& ctx, const std::string& content_id) {
  return Decoded<engine::content::ContentHandle>(Call(ctx, "retain", content_id), adapterwire::DecodeContentHandle);
}
Result<std::string> Remote::SubmitContent(const Ctx& ctx, const engine::SubmitContentRequest& req) {
  return Decoded<std::string>(Call(ctx, "submit", adapterwire::Encode(req)), adapterwire::DecodeString);
}
Result<engine::RestoreSyncResult> Remote::SyncRestoredHistory(const Ctx& ctx, const std::string& token,
                                                              const std::string& lease_id) {
  return Decoded<engine::RestoreSyncResult>(Call(ctx, "restore-sync", adapterwire::EncodeRestoreRef(token, lease_id)),
                                            adapterwire::DecodeRestoreSyncResult);
}
Result<std::string> Remote::RecordCaptureBlock(const Ctx& ctx, const api::CaptureBlockReport& report) {
  if (!t_.capture_block) return std::string();
  auto [c, cancel] = Ctx::WithTimeout(ctx, kCaptureBlockLimit);
  auto r = t_.capture_block(c, report);
  cancel();
  return r;
}
Result<bool> Remote::WantsClipboardFileImage(const Ctx& ctx) {
  return Decoded<bool>(Call(ctx, "wants-file-image", nullptr), adapterwire::DecodeBool);
}
Result<std::vector<std::string>> Remote::DirectoryReferences(const Ctx& ctx, const std::string& lease_id) {
  return Decoded<std::vector<std::string>>(Call(ctx, "tree-references", lease_id), adapterwire::DecodeStrings);
}
Result<std::vector<std::string>> Remote::DirectoryPaths(const Ctx& ctx, const std::string& lease_id) {
  return Decoded<std::vector<std::string>>(Call(ctx, "tree-paths", lease_id), adapterwire::DecodeStrings);
}
Result<uint64_t> Remote::ExternalObserve(const Ctx& ctx, const ExternalClipboardObservation& obs) {
  auto v = Call(ctx, "external-observe", adapterwire::Encode(obs));
  if (!v) return Fail(v.error());
  // A session that is not ready yet answers the engine's observation
  // result: nothing was published, so there is no number.
  if (v->is_object()) return uint64_t{0};
  return adapterwire::DecodeUint(*v);
}

void Remote::ReceivedChanges(const Ctx& ctx, std::function<void()> admitted) {
  if (received_) received_(ctx, std::move(admitted));
}

Result<engine::content::ContentHandle> Remote::ImportContent(const Ctx& ctx, const engine::content::ContentInput& in) {
  if (import_local_ && in.Files.empty()) return import_local_(ctx, session_, in);
  clip::Snapshot s;
  s.source_application = in.SourceApplication;
  s.copy_id = in.ObservationKey;
  s.file_image_png.assign(in.FileImagePNG.begin(), in.FileImagePNG.end());
  for (const auto& r : in.Representations) {
    if (r.Size > kMaxAdapterRepresentation) {
      return Fail(engine::NewErr(engine::kLimitExceeded, "representation too large"));
    }
    if (r.Size < 0 || r.Reader == nullptr) {
      return Fail(engine::NewErr(engine::kSourceChanged, "representation changed"));
    }
    // One byte past the declared size tells a grown source from a full one.
    std::vector<uint8_t> data(static_cast<size_t>(r.Size) + 1);
    size_t got = 0;
    while (got < data.size()) {
      auto n = r.Reader->Read(std::span<uint8_t>(data.data() + got, data.size() - got));
      if (!n) {
        if (n.error().Is(wire::kEOF)) break;
        return Fail(n.error());
      }
      if (*n == 0) break;
      got += *n;
    }
    if (got != static_cast<size_t>(r.Size)) return Fail(engine::NewErr(engine::kSourceChanged, "representation changed"));
    data.resize(got);
    s.parts.push_back(clip::Part{r.MIME, std::move(data), "", 0, ""});
  }
  for (const auto& f : in.Files) {
    auto* p = dynamic_cast<engine::content::PersistentFileSource*>(f.Source.get());
    if (p == nullptr) {
      return Fail(engine::NewErr(engine::kUnsupported, "adapter files require persistent references"));
    }
    clip::File cf;
    cf.name = f.Name;
    cf.path = p->PersistentRef();
    cf.size = f.Size;
    cf.directory = false;
    s.files.push_back(std::move(cf));
  }
  return Decoded<engine::content::ContentHandle>(Call(ctx, "import", adapterwire::EncodeImport(s)),
                                                 adapterwire::DecodeContentHandle);
}

engine::HostCapabilities AdapterCapabilities(Board& board, bool import_local) {
  static const std::vector<std::string> kBase = {"text/plain", "text/html", "image/png"};
  static const std::vector<std::string> kOriginals = {"image/tiff", "image/jpeg", "image/webp",
                                                      "image/gif",  "image/heic", "image/heif"};
  engine::HostCapabilities c;
  c.read_formats = kBase;
  c.write_formats = kBase;
  auto* orig = dynamic_cast<OriginalImagesBoard*>(&board);
  auto* orig_read = dynamic_cast<OriginalImageReadBoard*>(&board);
  const bool writes = orig != nullptr && orig->SupportsOriginalImages();
  const bool reads = orig_read != nullptr ? orig_read->SupportsOriginalImageRead() : writes;
  if (import_local && reads) c.read_formats.insert(c.read_formats.end(), kOriginals.begin(), kOriginals.end());
  if (import_local && writes) c.write_formats.insert(c.write_formats.end(), kOriginals.begin(), kOriginals.end());
  c.read_files = true;
  c.write_files = true;
  c.observe = "available";
  c.apply = "available";
  return c;
}

adapterwire::DesktopResult RunCommand(const Ctx& ctx, Clipboard& loop, const adapterwire::DesktopCommand& c) {
  adapterwire::DesktopResult r;
  r.id = c.id;
  Status st = Ok();
  if (c.kind == "copy") {
    st = c.snapshot ? loop.Send(ctx, *c.snapshot) : loop.Send(ctx, clip::Snapshot{});
  } else if (c.kind == "read") {
    auto s = loop.Read(ctx);
    if (s) r.snapshot = std::move(*s);
    else st = Fail(s.error());
  } else if (c.kind == "apply") {
    st = loop.UseHistory(ctx, c.history_id);
  } else if (c.kind == "restore") {
    auto rs = loop.RestoreHistory(ctx, c.history_id, c.request_id);
    if (rs) r.restore = *rs;
    else st = Fail(rs.error());
  } else if (c.kind == "external-copy") {
    auto seq = loop.CopyExternal(ctx, c.content_id, c.request_id);
    if (seq) r.sequence = *seq;
    else st = Fail(seq.error());
  } else {
    st = Fail(engine::NewErr(engine::kUnsupported, "unknown desktop command"));
  }
  if (!st) {
    const Error* e = EngineErrorIn(st.error());
    r.error = e != nullptr ? *e : engine::NewErr(engine::kUnavailable, "clipboard operation failed");
  }
  return r;
}

namespace {

// Waits `d` on the context's own clock; true when the context ended.
bool Pause(const Ctx& ctx, runtime::Duration d) {
  // On the system clock a timed wait wakes this thread alone; a timer
  // would wake the clock's thread as well.
  if (&ctx.clock() == &runtime::SystemClock()) return ctx.WaitFor(d);
  auto [w, cancel] = Ctx::WithTimeout(ctx, d);
  w.Wait();
  cancel();
  return ctx.Done();
}

// Whether the command loop is carrying out a command, which the heartbeat
// covers; while it waits in "next" the service keeps the session alive.
struct Running {
  base::Mutex mu;
  bool running GUARDED_BY(mu) = false;
  uint64_t starts GUARDED_BY(mu) = 0;
  runtime::Wake wake;

  void Begin() {
    {
      base::MutexLock l(mu);
      running = true;
      ++starts;
    }
    wake.Post();
  }
  // No post: a heartbeat armed for the command finds it over and sleeps.
  void End() {
    base::MutexLock l(mu);
    running = false;
  }
};

// The heartbeat of one session: every 2 s of a command that runs, from its
// start (the "next" that fetched it was the last sign of life), until a
// call fails (which ends the session) or the session ends. An idle
// adapter waits in "next" and sends none, so nothing wakes while nothing
// happens.
std::thread StartHeartbeat(const Ctx& session, runtime::CancelFunc end_session, const Remote& remote,
                           Running& running) {
  return std::thread([session, end_session, &remote, &running] {
    base::NameThread("clip-heartbeat");
    runtime::Clock& clock = session.clock();
    uint64_t seen = 0;
    std::optional<runtime::TimePoint> due;
    for (;;) {
      {
        base::MutexLock l(running.mu);
        if (!running.running) {
          due.reset();
        } else if (running.starts != seen) {
          seen = running.starts;
          due = clock.Now() + kAdapterHeartbeat;
        }
      }
      const runtime::Wake::Woken w = running.wake.Wait({&session}, clock, due);
      if (w.by == runtime::Wake::Ended::kDone) return;
      if (w.by != runtime::Wake::Ended::kTimer) continue;
      {
        base::MutexLock l(running.mu);
        if (!running.running || running.starts != seen) continue;
      }
      if (!remote.Send(session, "heartbeat", nullptr)) {
        end_session();
        return;
      }
      due = clock.Now() + kAdapterHeartbeat;
    }
  });
}

// Fetches and runs commands until a call fails or the session ends.
void RunCommands(const Ctx& session, Clipboard& loop, const Remote& remote, const ReadResultLocal& read_result,
                 Running& running) {
  while (!session.Done()) {
    auto v = remote.Call(session, "next", nullptr);
    if (!v) return;
    auto cmd = adapterwire::DecodeDesktopCommand(*v);
    if (!cmd) return;
    if (cmd->id.empty()) continue;  // the service's wait ran out
    running.Begin();
    adapterwire::DesktopResult r = RunCommand(session, loop, *cmd);
    running.End();
    if (cmd->kind == "read" && read_result) {
      if (!read_result(session, remote.Session(), r)) return;
      continue;
    }
    if (!remote.Send(session, "result", adapterwire::Encode(r))) return;
  }
}

}  // namespace

void RunRemote(const Ctx& ctx, RemoteOptions o) {
  std::string launch_id = NewLaunchID();
  runtime::Signal* ready = o.ready;
  while (!ctx.Done()) {
    // 1. Register (no limit of its own), again every second until it works.
    Json reply;
    auto reg = o.transport.call(ctx, "", "register", adapterwire::EncodeRegistration(launch_id), &reply);
    auto session_id = reg ? adapterwire::DecodeString(reply) : Result<std::string>(Fail(reg.error()));
    if (!session_id || session_id->empty()) {
      if (Pause(ctx, kAdapterRegisterRetry)) return;
      continue;
    }
    auto made = Ctx::WithCancel(ctx);
    const Ctx session = made.first;
    const runtime::CancelFunc end_session = made.second;
    Remote remote(o.transport, *session_id, o.import_local, o.received_changes);
    if (!remote.Send(session, "capabilities",
                     adapterwire::Encode(AdapterCapabilities(*o.board, static_cast<bool>(o.import_local))))) {
      end_session();
      continue;
    }
    Options lo = o.loop;
    lo.engine = &remote;
    lo.board = o.board;
    lo.poll = kDefaultPoll;
    if (o.emit) {
      lo.emit = o.emit;
    } else {
      lo.emit = [&remote, session](const api::Event& ev) {
        if (ev.kind != "sent") return;
        (void)remote.Send(session, "activity", adapterwire::EncodeEvent(ev.kind, ev.peer, ev.info, ev.time));
      };
    }
    Clipboard loop(std::move(lo));
    if (o.on_loop) o.on_loop(&loop);
    loop.Initialize(session);
    Running running;
    std::thread heartbeat = StartHeartbeat(session, end_session, remote, running);
    std::thread loop_task;
    bool started = false;
    if (loop.Ready()) {
      if (auto v = remote.Call(session, "ready", nullptr)) {
        if (auto ids = adapterwire::DecodeStrings(*v)) {
          loop.IgnoreReceipts(*ids);
          if (ready != nullptr) {
            ready->Fire();
            ready = nullptr;
          }
          launch_id.clear();
          loop_task = std::thread([&loop, session] { base::NameThread("clip-loop"); loop.Run(session); });
          started = true;
        }
      }
    }
    if (!started) end_session();
    RunCommands(session, loop, remote, o.read_result, running);
    end_session();
    if (loop_task.joinable()) loop_task.join();
    heartbeat.join();
    if (o.on_loop) o.on_loop(nullptr);
    // Sent during shutdown too: a context of its own.
    auto [closing, end_close] = Ctx::WithTimeout(Ctx::Background(), kAdapterCloseLimit);
    (void)o.transport.call(closing, *session_id, "close", nullptr, nullptr);
    end_close();
  }
}

}  // namespace kivo::clipboardintegration
