/*
 * Start turns a snapshot into items, opens a listener and hands both to a thread that serves them
 * and writes the outcome into a shared Transfer record; Get and Cancel reach that record through
 * the table. Receive runs on its caller's thread: it resolves the source to a ticket, dials, plans
 * the placements inside the pull's callback and writes files only after the whole pull has
 * succeeded. Failures leave as refusals with a message, a reason and a status number. The serving
 * threads use the Transfers object itself, so the destructor runs Close, which joins them, before
 * the members go.
 */
#include "app/service/internal/host/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "app/service/internal/server/reply.h"
#include "internal/base/thread_name.h"
#include "internal/clip/snapshot.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"
#include "internal/ntlnet/credentials.h"
#include "internal/ntlnet/ephemeral.h"
#include "internal/rendezvous/client.h"
#include "internal/webtransfer/overlay.h"

namespace kivo::host {
namespace {

constexpr auto kServeFor = std::chrono::minutes(5);
// Counted from the end of a transfer, not from its start, so a client that polls can still read
// the final state.
constexpr int64_t kForgetAfterMs = 300'000;
// One budget for the dial and the pull together: a dial that takes 60 s leaves 30 s for the pull.
constexpr auto kReceiveFor = std::chrono::seconds(90);
constexpr auto kConsumeFor = std::chrono::seconds(5);
constexpr uint16_t kTransferPort = 1;

Error Refuse(std::string message, std::string reason, int64_t status) {
  return api::MakeRefusal(std::move(message), std::move(reason), status);
}

// The last extension of the last path segment decides, in lower case: "a/Photo.JPG" gives
// image/jpeg, while "notes" and "x.tar.gz" give application/octet-stream.
std::string MimeOfName(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"txt", "text/plain"},       {"md", "text/markdown"},    {"csv", "text/csv"},
      {"html", "text/html"},       {"json", "application/json"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"},  {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},       {"webp", "image/webp"},
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  const std::string base = name.substr(name.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = base.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, so the bytes have to go in as
  // unsigned char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// "Text/Plain; charset=utf-8" becomes "text/plain", so a sender's parameters and letter case do
// not affect the comparison in PlanTransfer.
std::string BaseMime(std::string_view m) {
  std::string s(m.substr(0, m.find(';')));
  s = Trim(s);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class LeastTransferNetwork final : public TransferNetwork {
 public:
  Result<Listening> Listen() override { return Fail(Error::New("no overlay network")); }
  Result<std::unique_ptr<webtransfer::Stream>> Dial(const runtime::Context&, const std::string&) override {
    return Fail(Error::New("no overlay network"));
  }
};

class OverlayTransferNetwork final : public TransferNetwork {
 public:
  explicit OverlayTransferNetwork(std::string listen) : listen_(std::move(listen)) {}
  Result<Listening> Listen() override {
    auto l = ntlnet::ListenEphemeral(nullptr, listen_);
    if (!l) return Fail(l.error());
    // The address has to be read before the next line moves the listener away.
    std::string addr = (*l)->NettrellAddr();
    return Listening{webtransfer::OverlayListener(std::move(*l)), std::move(addr)};
  }
  Result<std::unique_ptr<webtransfer::Stream>> Dial(const runtime::Context& ctx, const std::string& addr) override {
    auto c = ntlnet::DialEphemeral(ctx, addr, kTransferPort, nullptr, listen_);
    if (!c) return Fail(c.error());
    return webtransfer::OverlayStream(std::move(*c));
  }

 private:
  std::string listen_;
};

// The reason of a failed send, by the protocol's error.
std::string TransferReason(const Error& e) {
  using namespace webtransfer;
  if (e.Is(kErrBusy)) return "busy";
  if (e.Is(kErrCancelled)) return "peer-cancelled";
  if (e.Is(kErrRejected)) return "rejected";
  if (e.Is(kErrIntegrity)) return "integrity";
  if (e.Is(kErrTooLarge)) return "too-large";
  if (e.Is(kErrProtocol)) return "protocol";
  // Deadline and cancellation do not reach this fallback from Start's thread, which tests for both
  // before it asks for a reason.
  return "connection-lost";
}

// A sender's cancel and a rejection share one reason here, whereas TransferReason keeps them
// apart. Any error not listed reads as a lost connection.
Error ReceiveErr(const Error& e) {
  using namespace webtransfer;
  if (e.Is(runtime::kDeadlineExceeded)) return Refuse("the transfer timed out", "timeout", 504);
  if (e.Is(runtime::kCanceled)) return Refuse("cancelled", "cancelled", 499);
  if (e.Is(kErrBusy)) return Refuse("the sender is already serving another receiver", "busy", 409);
  if (e.Is(kErrTooLarge)) return Refuse("the content is over the 20 MiB transfer limit", "too-large", 413);
  if (e.Is(kErrIntegrity)) return Refuse("the content failed verification", "integrity", 502);
  if (e.Is(kErrCancelled) || e.Is(kErrRejected)) {
    return Refuse("the sender cancelled the transfer", "peer-cancelled", 502);
  }
  return Refuse("the connection to the sender was lost", "connection-lost", 502);
}

// Reads a whole regular file; the refusals of a file that cannot be sent.
Result<std::string> ReadWhole(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail(Refuse("files must be absolute paths", "invalid_argument", 400));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Refuse("a file is missing or not a regular file", "invalid_argument", 400));
  }
  if (st.st_size > kTransferMaxBytes) {
    return Fail(Refuse("the content is over the 20 MiB transfer limit", "limit_exceeded", 413));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Refuse("cannot read a file", "invalid_argument", 400));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size from stat is only a first check, because the file may grow while it is read. The
    // total is therefore tested before each append, and `out` never exceeds the limit.
    if (n < 0 || static_cast<int64_t>(out.size()) + n > kTransferMaxBytes) {
      ::close(fd);
      return Fail(n < 0 ? Refuse("cannot read a file", "invalid_argument", 400)
                        : Refuse("the content is over the 20 MiB transfer limit", "limit_exceeded", 413));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a new file of mode 0600; a partial file is removed again.
Status WriteNew(const std::string& path, std::string_view data) {
  // O_EXCL turns an existing name, a symlink included, into an error instead of overwriting it, so
  // PlaceTransfer has to make names unique before it calls.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::New("cannot create " + path));
  size_t off = 0;
  // A write may take only part of the data, and `off` marks where the next one continues. Empty
  // data skips the loop and leaves an empty file, which counts as success.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The close counts towards success because it can report a late write error. It runs here only
  // if all bytes were written, and the branch below closes only in the other case, so the
  // descriptor is closed exactly once.
  const bool ok = off == data.size() && ::close(fd) == 0;
  if (!ok) {
    if (off != data.size()) ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::New("cannot write " + path));
  }
  return Ok();
}

}  // namespace

std::shared_ptr<TransferNetwork> NewLeastTransferNetwork() { return std::make_shared<LeastTransferNetwork>(); }
std::shared_ptr<TransferNetwork> NewOverlayTransferNetwork(std::string listen_address) {
  return std::make_shared<OverlayTransferNetwork>(std::move(listen_address));
}

Transfers::Transfers(std::shared_ptr<TransferNetwork> net, runtime::Clock& clock, TransferHooks hooks)
    : net_(std::move(net)), clock_(clock), hooks_(std::move(hooks)) {
  // Each serving context descends from this root, so a single call of close_ ends all of them.
  auto [root, close] = runtime::Context::WithCancel(runtime::Context::BackgroundWithClock(clock_));
  root_ = root;
  close_ = close;
}

Transfers::~Transfers() { Close(); }

void Transfers::Close() {
  std::vector<Task> tasks;
  {
    // Start checks closed_ and adds its task under this same mutex, so no thread can slip in after
    // the swap. The joins happen with the lock released, and a second Close finds an empty list.
    base::MutexLock l(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  // Has to come before the joins, or each of them could wait until its transfer's deadline.
  close_();
  for (auto& t : tasks) t.thread.join();
}

void Transfers::Transfer::Set(const std::string& state, const std::string& reason, int64_t now_ms) {
  base::MutexLock l(mu);
  // The first final state wins; a later call can neither replace it nor restart the time after
  // which the record is forgotten.
  if (ended_ms != 0) return;
  api["state"] = state;
  if (reason.empty()) {
    api.erase("reason");
  } else {
    api["reason"] = reason;
  }
  if (state != "sending") ended_ms = now_ms;
}

// Parts come before files, each in snapshot order. Parts of other formats and empty texts are
// dropped silently, but one unreadable file fails the whole send.
Result<std::vector<webtransfer::Item>> Transfers::Items(const nlohmann::json& snapshot) {
  auto snap = clip::FromJson(snapshot.is_null() ? nlohmann::json::object() : snapshot);
  if (!snap) return Fail(Refuse("invalid transfer", "invalid_argument", 400));
  std::vector<webtransfer::Item> items;
  for (const auto& p : snap->parts) {
    if (p.format == "image/png") {
      items.push_back({{"image", "image.png", "image/png", 0, ""}, std::string(p.data.begin(), p.data.end())});
    } else if (p.format == "text/plain" && !p.data.empty()) {
      items.push_back({{"text", "", "text/plain;charset=utf-8", 0, ""}, std::string(p.data.begin(), p.data.end())});
    }
  }
  for (const auto& f : snap->files) {
    auto data = ReadWhole(f.path);
    if (!data) return Fail(data.error());
    const std::string name = f.name.empty() ? f.path.substr(f.path.rfind('/') + 1) : f.name;
    items.push_back({{"file", name, MimeOfName(name), 0, ""}, std::move(*data)});
  }
  // Also reached when the snapshot had parts but all of them were skipped above.
  if (items.empty()) return Fail(Refuse("nothing to send", "invalid_argument", 400));
  return items;
}

// Called from Start and lookup instead of a timer. A record that ended at 1,000 ms is still kept
// at 301,000 and goes at 301,001; one that has not ended has ended_ms 0 and stays.
void Transfers::pruneLocked(int64_t now_ms) {
  for (auto it = table_.begin(); it != table_.end();) {
    bool forget = false;
    {
      base::MutexLock l(it->second->mu);
      forget = it->second->ended_ms > 0 && now_ms - it->second->ended_ms > kForgetAfterMs;
    }
    // Erased with its lock let go: the table may hold the last reference,
    // and the lock must not be unlocked in freed memory.
    if (forget) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

// An unset hook, or one that answers only blanks, selects the default. All trailing slashes go, so
// "host//" becomes "host".
Result<std::string> Transfers::rendezvousURL() const {
  std::string url = hooks_.rendezvous_url ? Trim(hooks_.rendezvous_url()) : "";
  if (url.empty()) url = std::string(rendezvous::kDefaultURL);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Reading the files, listening and asking for a code all happen before mu_ is taken, so a slow
// start does not hold up Get or Cancel.
Result<nlohmann::json> Transfers::Start(const runtime::Context& ctx, const nlohmann::json& snapshot) {
  auto items = Items(snapshot);
  if (!items) return Fail(items.error());
  auto prepared = webtransfer::Prepare(std::move(*items));
  if (!prepared) {
    return Fail(Refuse("the content is over the transfer limit (20 MiB, 50 items)", "limit_exceeded", 413));
  }
  auto listening = net_->Listen();
  if (!listening) return Fail(Refuse("cannot reach the relay network", "unavailable", 503));
  std::shared_ptr<webtransfer::Listener> listener = std::move(listening->listener);
  const webtransfer::Ticket ticket{listening->addr, webtransfer::RandomID(16)};

  // A code is a convenience: without the code service the link still works.
  std::optional<rendezvous::Client> rv;
  if (auto url = rendezvousURL(); url) {
    if (auto c = rendezvous::Client::New(*url, rendezvous::HTTPClient{hooks_.http, std::chrono::seconds(10)}, &clock_)) {
      rv = std::move(*c);
    }
  }
  std::string code;
  auto deadline = clock_.Now() + kServeFor;
  if (rv) {
    if (auto c = rv->CreateRaw(ctx, ticket.Encode())) {
      code = c->code;
      // A code can only shorten the serving time: with 2 minutes left on it the deadline is 2
      // minutes away, not 5.
      deadline = std::min(deadline, c->expires);
    }
  }
  // The time left is added to the millisecond clock, so 300 s left at 1,000 ms is reported as
  // 301,000.
  const int64_t expires_ms =
      clock_.NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now()).count();
  // Derived from root_ and not from ctx, because the transfer has to outlive the request that
  // started it, yet end with Close.
  auto [serve_ctx, cancel] = runtime::Context::WithDeadline(root_, deadline, &clock_);

  auto t = std::make_shared<Transfer>();
  const std::string id = webtransfer::RandomID(12);
  t->cancel = cancel;
  nlohmann::json rec = {{"id", id},
                        {"state", "waiting"},
                        {"link", ticket.Link()},
                        {"expires_at_ms", expires_ms},
                        {"items", prepared->items.size()},
                        {"bytes", prepared->offer.total}};
  if (!code.empty()) rec["code"] = code;
  {
    base::MutexLock l(t->mu);
    t->api = rec;
  }
  {
    base::MutexLock l(mu_);
    // Close may have run while the listener was being set up. A thread added now would miss its
    // joins, so the start gives up and closes the listener itself.
    if (closed_) {
      cancel();
      listener->Close();
      return Fail(Refuse("cannot reach the relay network", "unavailable", 503));
    }
    pruneLocked(clock_.NowMs());
    table_[id] = t;
    // A thread stores `finished` as its last step, so these joins wait for next to nothing while
    // mu_ is held.
    std::erase_if(tasks_, [](Task& task) {
      if (!task.finished->load()) return false;
      task.thread.join();
      return true;
    });
    auto p = std::make_shared<webtransfer::Prepared>(std::move(*prepared));
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread shares ownership of the record, the payload and the listener. Only `this` is
    // borrowed, and it stays valid because Close joins the thread.
    tasks_.push_back(Task{std::thread([this, t, p, listener, token = ticket.token, serve_ctx = serve_ctx, cancel = cancel,
                                       code, rv, finished] {
      base::NameThread("web-transfer");
      webtransfer::Events ev;
      ev.started = [this, t](int64_t) { t->Set("sending", "", clock_.NowMs()); };
      Status st = webtransfer::Serve(serve_ctx, *listener, token, p->items, p->offer, ev);
      // The code is consumed whatever the outcome, and the result is ignored. This needs a fresh
      // context, since serve_ctx may already be cancelled or past its deadline; kConsumeFor bounds
      // the wait. The final state is written only afterwards, so a poller may see the old one a
      // little longer.
      if (!code.empty() && rv) {
        auto [cctx, ccancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kConsumeFor);
        rv->Consume(cctx, code);
        ccancel();
      }
      if (st) {
        t->Set("delivered", "", clock_.NowMs());
        if (hooks_.emit) hooks_.emit("sent", "temporary transfer");
      } else if (st.error().Is(runtime::kDeadlineExceeded)) {
        t->Set("expired", "", clock_.NowMs());
      } else if (st.error().Is(runtime::kCanceled)) {
        t->Set("cancelled", "", clock_.NowMs());
      } else {
        t->Set("failed", TransferReason(st.error()), clock_.NowMs());
      }
      listener->Close();
      cancel();
      finished->store(true);
    }),
                          finished});
  }
  return rec;
}

// Pruning first means a record past its time is not found even if no start has run since. The
// shared pointer keeps the record valid after mu_ is released.
Result<std::shared_ptr<Transfers::Transfer>> Transfers::lookup(const std::string& id) {
  base::MutexLock l(mu_);
  pruneLocked(clock_.NowMs());
  auto it = table_.find(id);
  if (it == table_.end()) return Fail(Refuse("no such transfer", "not_found", 404));
  return it->second;
}

Result<nlohmann::json> Transfers::Get(const std::string& id) {
  auto t = lookup(id);
  if (!t) return Fail(t.error());
  base::MutexLock l((*t)->mu);
  // Works on a copy: the stored record keeps its link and code, but only Start's answer hands them
  // out.
  nlohmann::json out = (*t)->api;
  out.erase("link");
  out.erase("code");
  return out;
}

// Only signals the serving context; the thread writes the state. Cancelling a transfer that has
// already ended succeeds and leaves its final state as it was. The function is read without the
// record's lock because Start sets it before the record enters the table.
Status Transfers::Cancel(const std::string& id) {
  auto t = lookup(id);
  if (!t) return Fail(t.error());
  (*t)->cancel();
  return Ok();
}

Result<webtransfer::Ticket> Transfers::resolveTicket(const runtime::Context& ctx, const std::string& source) {
  const std::string s = Trim(source);
  // Input that passes as a code is not tried as a link afterwards; each outcome of this branch
  // returns.
  if (rendezvous::NormalizeCode(s)) {
    auto url = rendezvousURL();
    auto rv = url ? rendezvous::Client::New(*url, rendezvous::HTTPClient{hooks_.http, std::chrono::seconds(10)}, &clock_)
                  : Result<rendezvous::Client>(Fail(url.error()));
    if (!rv) return Fail(Refuse("the code service is unavailable", "unavailable", 503));
    auto text = rv->ResolveRaw(ctx, s);
    if (!text) {
      static const std::map<std::string, std::string> kMessages = {
          {"incomplete", "enter all 6 digits of the code"},
          {"expired", "this code has expired or was already used; ask for a new one"},
          {"rate-limited", "too many attempts; wait a moment"},
          {"invalid", "that code is not valid"},
      };
      const std::string reason = rendezvous::ReasonOf(text.error());
      auto m = kMessages.find(reason);
      // A reason without a message of its own is reported as an unavailable service (503) instead
      // of blaming the input (400).
      if (m == kMessages.end()) return Fail(Refuse("the code service is unavailable", "unavailable", 503));
      return Fail(Refuse(m->second, reason, 400));
    }
    if (auto t = webtransfer::ParseTicket(*text); t.ok) return t.ticket;
    // A code may also resolve to a pairing ticket, in which case the user is pointed to the right
    // command.
    if (rendezvous::ParseTicket(*text)) {
      return Fail(Refuse("this code pairs a device; use `kivo device add`", "pairing_code", 400));
    }
    return Fail(Refuse("that code is not a transfer code", "invalid", 400));
  }
  if (auto t = webtransfer::ParseLink(s); t.ok) return t.ticket;
  auto problem = webtransfer::SourceProblem(s);
  return Fail(Refuse(problem.message, problem.reason, 400));
}

// Backslashes count as separators too, so "..\..\a.txt" gives "a.txt". An empty name, "." and ".."
// cannot name a new file, so the item at index 0 becomes "file-1".
std::string Transfers::SafeName(std::string name, size_t index) {
  std::replace(name.begin(), name.end(), '\\', '/');
  name = name.substr(name.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return "file-" + std::to_string(index + 1);
  return name;
}

// Works from the metadata alone and gives each item one placement, in item order. Non-empty texts
// share a single offer part and the first non-empty PNG gets the image part; everything else, such
// as an empty text or a second image, becomes a file.
Transfers::Plan Transfers::PlanTransfer(const std::string& transfer_id, const std::vector<webtransfer::Meta>& items) {
  Plan plan;
  plan.offer.transfer_id = transfer_id;
  std::optional<size_t> text_part, image_part;
  int64_t text_sum = 0;
  std::string digests;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& m = items[i];
    digests += m.sha256;
    const std::string mime = BaseMime(m.mime);
    if (m.kind == "text" && m.size > 0) {
      if (!text_part) {
        // Kept as an index because `parts` grows further, and the part's size is filled in only
        // after the last text is counted.
        text_part = plan.offer.parts.size();
        plan.offer.parts.push_back({false, "text/plain", "", 0});
      }
      text_sum += m.size + 1;
      plan.placements.push_back({i, false, ""});
    } else if (m.kind == "image" && mime == "image/png" && m.size > 0 && !image_part) {
      image_part = plan.offer.parts.size();
      plan.offer.parts.push_back({false, "image/png", "", m.size});
      plan.placements.push_back({i, false, ""});
    } else {
      const std::string name = SafeName(m.name, i);
      plan.offer.parts.push_back({true, m.mime, name, m.size});
      plan.placements.push_back({i, true, name});
    }
  }
  // Each text added its size plus one for a separator, and the last one needs none: sizes 5 and 3
  // give 6 + 4 - 1 = 9, the 5 + 1 + 3 bytes PlaceTransfer joins.
  if (text_part) plan.offer.parts[*text_part].size = text_sum - 1;
  // Depends only on the digests and their order, so renaming an item leaves it unchanged.
  plan.offer.view = cryptoutil::Sha256Hex(digests);
  return plan;
}

// The placements must come from PlanTransfer for these same items, since p.item indexes them. A
// failed write returns at once and leaves the earlier files to the caller; Receive then aborts the
// inbox.
Result<Transfers::Placed> Transfers::PlaceTransfer(const webtransfer::Pulled& got,
                                                   const std::vector<Placement>& placements, const std::string& dir) {
  Placed out;
  std::set<std::string> used;
  std::string text;
  std::vector<engine::road::TransferContent::Representation> reps;
  for (const auto& p : placements) {
    const auto& m = got.items[p.item];
    const std::string_view data = got.Data(p.item);
    nlohmann::json rec = {{"kind", m.kind}, {"name", m.name}, {"mime", m.mime}, {"size", m.size}};
    if (p.file) {
      // Three items named "a.txt" become "a.txt", "dup-a.txt" and "dup-dup-a.txt"; without this
      // WriteNew would refuse the second.
      std::string name = p.name;
      while (used.contains(name)) name = "dup-" + name;
      used.insert(name);
      const std::string path = dir + "/" + name;
      if (auto st = WriteNew(path, data); !st) return Fail(st.error());
      // The engine gets the name used on disk, while the item record above keeps the sender's
      // name.
      out.content.files.push_back({name, path, m.size});
    } else if (m.kind == "text") {
      // Planned texts are never empty, so a non-empty `text` means another one came before and a
      // separator is due.
      if (!text.empty()) text.push_back('\n');
      text.append(data);
    } else {
      reps.push_back({"image/png", std::string(data)});
    }
    if (m.kind == "text") rec["text"] = std::string(data);
    out.items.push_back(std::move(rec));
  }
  if (!text.empty()) out.content.representations.push_back({"text/plain", std::move(text)});
  for (auto& r : reps) out.content.representations.push_back(std::move(r));
  return out;
}

Result<nlohmann::json> Transfers::Receive(const runtime::Context& ctx, const std::string& source) {
  auto ticket = resolveTicket(ctx, source);
  if (!ticket) return Fail(ticket.error());
  // Created after the source is resolved, so the code lookup does not use up this time. As a child
  // of ctx it also ends when the caller's context does.
  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, kReceiveFor, &clock_);
  struct Cancel {
    runtime::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  auto conn = net_->Dial(rctx, ticket->addr);
  if (!conn) {
    // Only a malformed address is blamed on the link; other dial errors read as a sender that did
    // not answer.
    if (conn.error().Is(ntlnet::kErrInvalidPeerAddress)) {
      return Fail(Refuse("that link is not a valid transfer link", "invalid", 400));
    }
    return Fail(Refuse("the sender did not answer; check that it is still waiting", "timeout", 504));
  }
  std::unique_ptr<engine::road::TransferInbox> inbox;
  std::vector<Placement> placements;
  std::optional<Error> refused;  // the engine's refusal of the offer
  // The callback hands its results to the steps below through the captured locals: the placements,
  // the admitted inbox, or the engine's refusal. An error returned from it refuses the offer.
  auto got = webtransfer::Pull(rctx, **conn, ticket->token,
                               [&](const std::string& id, const std::vector<webtransfer::Meta>& items, int64_t) -> Status {
                                 auto plan = PlanTransfer(id, items);
                                 placements = std::move(plan.placements);
                                 if (!hooks_.admit) {
                                   return Fail(Refuse("the engine did not accept this transfer", "unavailable", 503));
                                 }
                                 auto admitted = hooks_.admit(plan.offer);
                                 if (!admitted) {
                                   refused = admitted.error();
                                   return Fail(admitted.error());
                                 }
                                 inbox = std::move(*admitted);
                                 return Ok();
                               });
  (*conn)->Close();
  if (!got) {
    // An inbox exists here only if the offer was admitted and the pull failed afterwards.
    if (inbox) inbox->Abort();
    // The engine's own refusal says more than the pull's error, so it is preferred unless the
    // context has ended in the meantime.
    if (refused && !rctx.Done()) return Fail(server::ApiErr(*refused));
    return Fail(ReceiveErr(got.error()));
  }
  auto placed = PlaceTransfer(*got, placements, inbox->Dir());
  if (!placed) {
    inbox->Abort();
    return Fail(Refuse("cannot store the received files", "internal", 500));
  }
  if (auto st = inbox->Complete(placed->content); !st) return Fail(server::ApiErr(st.error()));
  // Announced only once the engine has accepted the content; the failing paths above emit nothing.
  if (hooks_.emit) hooks_.emit("received", "temporary transfer");
  return nlohmann::json{{"items", std::move(placed->items)}};
}

}  // namespace kivo::host
