// kivo recv --wait: follow the service's event stream until a paired device
// (or, without --from, an external channel) syncs a history item of the
// wanted kind, then deliver it: text to standard output, files and images
// exported or streamed, optionally copied to the terminal clipboard.
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/feedback.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/recv.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/base/mutex.h"
#include "internal/localapi/errors.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

constexpr size_t kQueueEvents = 64;

// Events from the follower thread to the main loop. Push blocks while the
// queue is full, so the stream is read no faster than events are taken and
// none is dropped; Close releases a blocked Push.
class EventFeed {
 public:
  bool Push(const api::Event& e) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (events_.size() >= kQueueEvents && !closed_) cv_.Wait(mu_);
    if (closed_) return false;
    events_.push_back(e);
    cv_.SignalAll();
    return true;
  }
  void Finish(Status st) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    ended_ = true;
    end_ = std::move(st);
    cv_.SignalAll();
  }
  void Close() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  enum class Got { kEvent, kEnded, kNothing };
  // Waits up to `d` (real time) for an event; events queued before the end
  // come first.
  Got Next(runtime::Duration d, api::Event* e, Status* end) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (events_.empty() && !ended_) cv_.WaitFor(mu_, d);
    if (!events_.empty()) {
      *e = std::move(events_.front());
      events_.pop_front();
      cv_.SignalAll();
      return Got::kEvent;
    }
    if (ended_) {
      *end = end_;
      return Got::kEnded;
    }
    return Got::kNothing;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<api::Event> events_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  Status end_ GUARDED_BY(mu_);
};

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Error WaitUsage(std::string message) { return UsageError(std::move(message)); }

}  // namespace

Result<std::string> ParseRecvType(std::string_view text) {
  std::string t = Trim(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.empty() || t == "text" || t == "image" || t == "file") return t;
  if (t == "files") return std::string("file");
  return Fail(WaitUsage(fmt::format("invalid --type {} (choose text, image, or file)", Quote(text))));
}

Result<int64_t> ParseWaitTimeout(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return int64_t{0};
  bool digits = std::all_of(t.begin() + (t[0] == '-' || t[0] == '+' ? 1 : 0), t.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                t.size() > (t[0] == '-' || t[0] == '+' ? 1u : 0u);
  if (digits) {
    int64_t secs = 0;
    bool neg = t[0] == '-';
    for (char c : t) {
      if (!std::isdigit(static_cast<unsigned char>(c))) continue;
      if (secs > INT64_MAX / kSecond / 10) return Fail(WaitUsage(fmt::format("invalid --timeout {} (use e.g. 30s, 2m, or 30)", Quote(t))));
      secs = secs * 10 + (c - '0');
    }
    if (neg || secs <= 0) return Fail(WaitUsage(fmt::format("invalid --timeout {}: must be > 0", Quote(t))));
    return secs * kSecond;
  }
  auto d = ParseDuration(t);
  if (!d || *d <= 0) return Fail(WaitUsage(fmt::format("invalid --timeout {} (use e.g. 30s, 2m, or 30)", Quote(t))));
  return *d;
}

namespace {

struct WaitOptions {
  std::string type;  // "", "text", "image", "file"
  std::string from;  // resolved device id
  std::string out;   // the --out value
  std::string dir;   // absolute output directory ("" for "-")
  bool copy = false;
  bool json = false;
};

bool Accepts(const WaitOptions& o, const api::HistoryItem& it) {
  if (it.origin != "remote_device" && !(o.from.empty() && it.origin == "external")) return false;
  if (!o.from.empty() && it.device_id != o.from) return false;
  if (o.type.empty()) return true;
  if (o.type == "text") return it.kind == "text";
  if (o.type == "image") return it.kind == "image";
  return it.kind == "files" || it.kind == "directory";
}

Json Outcome(const api::HistoryItem& it) {
  Json j{{"history_id", it.id}, {"kind", it.kind}, {"outcome", "received"}};
  if (!it.device_id.empty()) j["from_device"] = it.device_id;
  if (!it.device_name.empty()) j["from_name"] = it.device_name;
  return j;
}

class StringSink final : public api::ByteSink {
 public:
  Status Write(std::string_view b) override {
    data.append(b);
    return Ok();
  }
  std::string data;
};

Status Materialize(const Ctx& ctx, api::Client& client, const WaitOptions& o, const api::HistoryItem& it) {
  if (it.kind == "text") {
    int part = 0;
    for (size_t i = 0; i < it.parts.size(); ++i) {
      if (it.parts[i].mime == "text/plain" || it.parts[i].mime.starts_with("text/")) {
        part = static_cast<int>(i);
        break;
      }
    }
    StringSink sink;
    auto n = client.CopyHistoryContent(ctx, it.id, part, sink);
    if (!n) return Fail(n.error());
    if (o.copy) {
      if (auto st = CopyToTerminal(sink.data); !st) return st;
    }
    if (o.json) {
      Json j = Outcome(it);
      j["text"] = sink.data;
      if (!sink.data.empty()) j["bytes_written"] = sink.data.size();
      WriteJsonLine(stdout, j);
      return Ok();
    }
    const bool tty = IsTerminalFd(1);
    std::string text = ContentForTerminal(sink.data, tty);
    if (tty && !text.ends_with('\n')) text.push_back('\n');
    Write(stdout, text);
    return Ok();
  }
  if (o.out == "-") {
    if (o.copy) {
      return Fail(Error::New(
          "--copy cannot be combined with --out - for image or file content because no file path is produced"));
    }
    return StreamPart(ctx, client, it, PickFilePart(it));
  }
  auto paths = ExportInto(ctx, client, it.id, o.dir);
  if (!paths) return Fail(paths.error());
  if (o.copy) {
    std::string joined;
    for (size_t i = 0; i < paths->size(); ++i) joined += (i ? "\n" : "") + (*paths)[i];
    if (auto st = CopyToTerminal(joined); !st) return st;
  }
  if (o.json) {
    Json j = Outcome(it);
    j["paths"] = *paths;
    int64_t total = 0;
    for (const auto& p : *paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) total += st.st_size;
    }
    if (total != 0) j["bytes_written"] = total;
    WriteJsonLine(stdout, j);
  } else {
    for (const auto& p : *paths) Write(stdout, p + "\n");
  }
  return Ok();
}

void UpdateReceiveProgress(const Ctx& ctx, api::Client& client, ProgressLine& line, const std::string& label,
                           const std::string& from) {
  api::OperationsFilter f;
  f.active = true;
  auto ops = client.Operations(ctx, f);
  if (!ops) return;
  int64_t total = 0, done = 0;
  for (const auto& op : *ops) {
    if (!op.is_object() || op.value("kind", "") != "receive") continue;
    auto rec = op.find("receive");
    if (rec == op.end() || !rec->is_object()) continue;
    if (!from.empty() && rec->value("peer_id", "") != from) continue;
    auto pr = rec->find("progress");
    if (pr == rec->end() || !pr->is_object()) pr = op.find("progress");
    if (pr == op.end() || !pr->is_object()) continue;
    int64_t tb = pr->value("total_bytes", int64_t{0});
    if (tb <= 0) continue;
    total += tb;
    done += std::min(pr->value("bytes_received", int64_t{0}), tb);
  }
  if (total > 0) {
    line.Update("Receiving...", done, total);
  } else {
    line.Update(label, 0, 0);
  }
}

}  // namespace

Status RunReceiveWait(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("recv --wait");
  bool wait = true, copy = false, json = false;
  std::string type, from, out, timeout;
  fs.Bool("wait", &wait, true);
  fs.Bool("w", &wait, true);
  fs.String("type", &type, "");
  fs.String("from", &from, "");
  fs.String("out", &out, "");
  fs.String("o", &out, "");
  fs.Bool("copy", &copy, false);
  fs.Bool("c", &copy, false);
  fs.String("timeout", &timeout, "");
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  if (!pos) {
    if (IsHelpRequest(pos.error())) return Fail(pos.error());
    return Fail(UsageError(pos.error().Text() + "\n\n" + RecvUsage()));
  }
  if (!pos->empty()) {
    return Fail(UsageError("kivo recv --wait does not accept positional arguments\n\n" + RecvUsage()));
  }
  WaitOptions o;
  auto t = ParseRecvType(type);
  if (!t) return Fail(t.error());
  o.type = *t;
  auto limit = ParseWaitTimeout(timeout);
  if (!limit) return Fail(limit.error());
  o.json = json;
  o.copy = copy;
  o.out = out;
  if (json && out == "-") return Fail(UsageError("--json cannot be combined with --out -"));
  if (copy) {
    if (out == "-" && (o.type == "file" || o.type == "image")) {
      return Fail(UsageError(
          "--copy cannot be combined with --out - for image or file content because no file path is produced"));
    }
    if (!IsTerminalFd(2)) return Fail(Error::New("cannot copy because stderr is not connected to a terminal"));
  }
  if (out != "-") {
    std::error_code ec;
    std::filesystem::path base = out.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(out);
    if (ec) {
      Error cause = Error::New(ec.message());
      return Fail(Wrapf("resolve working directory: " + cause.Text(), cause));
    }
    o.dir = std::filesystem::absolute(base, ec).lexically_normal().string();
    while (o.dir.size() > 1 && o.dir.ends_with('/')) o.dir.pop_back();
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Fail(Error::New(fmt::format("--out path is not a directory: {}", o.dir)));
    }
  }
  if (!from.empty()) {
    auto id = ResolveDevice(ctx, client, from);
    if (!id) return Fail(id.error());
    o.from = *id;
  }

  auto [wait_ctx, cancel_wait] = *limit > 0 ? runtime::Context::WithTimeout(ctx, std::chrono::nanoseconds(*limit))
                                            : runtime::Context::WithCancel(ctx);
  auto [stream_ctx, cancel_stream] = runtime::Context::WithCancel(wait_ctx);
  EventFeed feed;
  std::thread follower([&, sctx = stream_ctx] {
    auto st = client.Events(sctx, [&](const api::Event& e) { feed.Push(e); });
    if (sctx.Done()) st = Ok();
    feed.Finish(std::move(st));
  });
  auto stop_follower = [&] {
    cancel_stream();
    feed.Close();
    if (follower.joinable()) follower.join();
  };

  const std::string label = o.type.empty() ? "Waiting for incoming clipboard (Ctrl-C to stop)..."
                                           : fmt::format("Waiting for incoming {} (Ctrl-C to stop)...", o.type);
  const bool drawn = StderrStyled() && !json;
  ProgressLine line(drawn, StderrDraw());
  if (!json && !drawn) Write(stderr, label + "\n");
  line.Update(label, 0, 0);

  auto quiet_stop = [&]() -> Status {
    if (!json) Write(stderr, "Stopped\n");
    return Ok();
  };
  std::set<std::string> examined;
  std::optional<api::HistoryItem> accepted;
  for (;;) {
    if (wait_ctx.Done()) {
      line.Clear();
      stop_follower();
      cancel_wait();
      if (ctx.Done()) return quiet_stop();
      return Fail(IncompleteError("timed out waiting for incoming clipboard"));
    }
    api::Event ev;
    Status end;
    auto got = feed.Next(250ms, &ev, &end);
    if (got == EventFeed::Got::kNothing) {
      line.Update("", 0, 0);
      continue;
    }
    if (got == EventFeed::Got::kEnded) {
      line.Clear();
      stop_follower();
      const bool timed_out = wait_ctx.Done();
      cancel_wait();
      if (ctx.Done()) return quiet_stop();
      if (timed_out) return Fail(IncompleteError("timed out waiting for incoming clipboard"));
      if (!end && (FindAcquire(end.error()) != nullptr || end.error().Is(api::kServiceNotRunning))) {
        return Fail(end.error());
      }
      return Fail(IncompleteError("the service stopped or was replaced; the event stream ended"));
    }
    if (ev.kind == "history") {
      std::string id = Trim(ev.info);
      if (id.empty() || !examined.insert(id).second) continue;
      auto item = client.GetHistory(wait_ctx, id);
      if (!item || !Accepts(o, *item)) continue;
      accepted = std::move(*item);
      break;
    }
    if (ev.kind == "operations" && drawn) UpdateReceiveProgress(wait_ctx, client, line, label, o.from);
  }
  line.Clear();
  stop_follower();
  cancel_wait();
  return Materialize(ctx, client, o, *accepted);
}

}  // namespace kivo::cli
