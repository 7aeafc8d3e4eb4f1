/*
 * Turns pairing requests into desktop messages and clicks on those messages into routes. Watch
 * reads the pending list and the event stream, builds a message for a request and passes it to
 * Notify, which applies settings and cooldown before handing it to the deliverer. A later click
 * comes back with only the message id, so HandleClick looks up the route recorded for it or
 * derives one from the id's prefix. The id prefixes written by the message builders and SendTest
 * must therefore stay in step with RouteFromID.
 */
#include "app/desktop/internal/notifications/notifications.h"

#include <set>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/notifications/bus_deliverer.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/pairnotice/pairnotice.h"

namespace kivo::notifications {
namespace {

using namespace std::chrono_literals;

// The source text is also the key given to i18n::Translate, so a change here needs the same change
// in the catalogue.
constexpr std::string_view kTestTitle = "通知测试";
constexpr std::string_view kTestBody = "系统通知已正常工作。点击可返回通知设置。";

std::string RandomBase32(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::vector<uint8_t> b = cryptoutil::RandomBytes(n);
  std::string out;
  for (uint8_t v : b) out += kAlphabet[v & 31];  // 256 is a multiple of 32: uniform
  return out;
}

// substr clamps the length, so an `s` shorter than `p` compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Message pendingMessage(std::string_view id, std::string_view name, std::pair<std::string, std::string> text) {
  Message m;
  // The separate "id:" and "peer:" prefixes keep a device named like another's id from sharing its
  // cooldown and route.
  if (!id.empty()) {
    m.id = "pending:id:" + std::string(id);
    m.route = "devices:" + std::string(id);
  } else {
    m.id = "pending:peer:" + std::string(name);
    m.route = "devices";
  }
  m.category = std::string(kCategoryDevicePairing);
  m.group = "device-pairing";
  std::tie(m.title, m.body) = std::move(text);
  return m;
}

// A device that holds an exported ticket; its event's info is empty, as
// a plain request's is.
bool ticketJoin(const api::PendingPeer& p) { return p.by_code && p.pair_method == "ticket"; }

}  // namespace

Message BuildPendingMessage(std::string_view language, std::string_view id, std::string_view name,
                            std::string_view info) {
  return pendingMessage(id, name, pairnotice::Text(language, name, info));
}

Message BuildTicketJoinMessage(std::string_view language, std::string_view id, std::string_view name) {
  return pendingMessage(id, name, pairnotice::TicketText(language, name));
}

std::string RouteFromID(std::string_view id) {
  if (StartsWith(id, "pending:")) {
    // 8 is the length of "pending:" and 3 that of "id:", so "pending:id:dev-9" gives
    // "devices:dev-9", while "pending:peer:Laptop" gives "devices".
    std::string_view rest = id.substr(8);
    if (StartsWith(rest, "id:")) return "devices:" + std::string(rest.substr(3));
    return "devices";
  }
  if (StartsWith(id, "test:")) return "settings:notifications";
  return "";
}

// `clock_` is initialised from `o_`, so `o_` must stay declared before it in the class.
Service::Service(Options o) : o_(std::move(o)), clock_(o_.clock != nullptr ? *o_.clock : runtime::SystemClock()) {
  if (!o_.deliverer) o_.deliverer = BusDeliverer::Create(nullptr);
  if (o_.cooldown <= 0ms) o_.cooldown = 5s;
}

localconfig::Desktop Service::Config() const { return o_.config ? o_.config() : localconfig::Desktop{}; }

bool Service::Supported() const { return o_.deliverer && o_.deliverer->Supported(); }

// The main switch overrides the category's own: with notifications off, pairing is refused even if
// enabled. A category without its own switch, the empty one included, follows the main switch
// alone.
bool Service::Allowed(std::string_view category) const {
  const localconfig::DesktopNotifications n = Config().notifications;
  if (!n.EnabledOrDefault()) return false;
  if (category == kCategoryDevicePairing) return n.DevicePairingEnabled();
  return true;
}

base::Result<bool> Service::Notify(const runtime::Context& ctx, const Message& m) {
  if (!Allowed(m.category) || !Supported()) return false;
  if (!m.id.empty()) {
    const runtime::TimePoint now = clock_.Now();
    base::MutexLock l(mu_);
    // The comparison is strict: with 5 s, a repeat at 4999 ms is dropped and one at 5000 ms goes
    // out. A dropped repeat leaves the stored time alone, so repeats do not prolong the cooldown.
    if (auto it = last_sent_.find(m.id); it != last_sent_.end() && now - it->second < o_.cooldown) return false;
    if (last_sent_.size() >= kMapLimit) last_sent_.clear();
    if (routes_.size() >= kMapLimit) routes_.clear();
    // Stored under the same lock as the check and before delivery, so of two threads sending one
    // id at once only one gets through.
    last_sent_[m.id] = now;
    if (!m.route.empty()) routes_[m.id] = m.route;
  }
  if (auto st = o_.deliverer->Deliver(ctx, m); !st) {
    if (o_.on_error) o_.on_error(st.error());
    return base::Fail(st.error());
  }
  return true;
}

base::Status Service::SendTest(const runtime::Context& ctx) {
  if (!Supported()) return base::Fail(kErrUnsupported);
  const std::string language = Config().language;
  Message m;
  // 26 characters of 5 bits give 130 random bits, so each test has its own id and route entry.
  m.id = "test:" + RandomBase32(26);
  m.title = std::string(i18n::Translate(language, kTestTitle));
  m.body = std::string(i18n::Translate(language, kTestBody));
  m.route = "settings:notifications";
  m.group = "system-test";
  {
    base::MutexLock l(mu_);
    if (routes_.size() >= kMapLimit) routes_.clear();
    routes_[m.id] = m.route;
  }
  // A failure goes back to the caller only; on_error is not called here, unlike in Notify.
  return o_.deliverer->Deliver(ctx, m);
}

std::string Service::ResolveRoute(const std::string& id) const {
  {
    base::MutexLock l(mu_);
    if (auto it = routes_.find(id); it != routes_.end()) return it->second;
  }
  return RouteFromID(id);
}

// ResolveRoute has released `mu_` by the time on_navigate runs, so the callback may call the
// service again. An id with no route navigates nowhere.
void Service::HandleClick(const std::string& id) {
  if (!o_.on_navigate) return;
  if (std::string route = ResolveRoute(id); !route.empty()) o_.on_navigate(route);
}

void Service::Watch(const runtime::Context& ctx, api::Client* client,
                    const std::function<void(const PendingSummary&)>& on_pending,
                    const std::function<bool(const runtime::Context&)>& serving) {
  if (client == nullptr) return;
  // Empty until a refresh succeeds, so the first summary is reported even when its count is 0.
  std::optional<PendingSummary> reported;
  // A request that arrives while the stream is down or still opening (the
  // service starting or restarting, the 2 s between attempts) brings no
  // event: each opening therefore looks at the pending list and notifies
  // the requests it has not yet seen while following, once each. Requests
  // older than the watcher are left to the tray's count.
  const int64_t watch_start = clock_.NowMs() / 1000;
  std::set<std::string> seen;  // pending ids of the last list read while following
  bool following = false;
  // The pending list of a successful refresh; nothing on failure.
  auto refresh = [&]() -> std::optional<std::vector<api::PendingPeer>> {
    auto [sctx, cancel] = runtime::Context::WithTimeout(ctx, 5s);
    auto st = client->GetStatus(sctx);
    cancel();
    // A failed status leaves the last reported summary standing rather than reporting zero
    // requests.
    if (!st) return std::nullopt;
    PendingSummary s;
    s.count = static_cast<int>(st->pending.size());
    if (!st->pending.empty()) {
      s.first_id = st->pending.front().id;
      s.first_name = st->pending.front().name;
    }
    // Only the count and the first entry are compared: a list going from A, B to A, C is not
    // reported again.
    if (!reported || *reported != s) {
      reported = s;
      if (on_pending) on_pending(s);
    }
    return std::move(st->pending);
  };
  auto remember = [&](const std::vector<api::PendingPeer>& pending) {
    // Replaced, not added to: a request that leaves the list and later returns under the same id
    // counts as new.
    seen.clear();
    for (const api::PendingPeer& p : pending) seen.insert(p.id);
  };
  auto opened = [&] {
    if (o_.on_stream_open) o_.on_stream_open();
    following = true;
    auto pending = refresh();
    if (!pending) return;
    for (const api::PendingPeer& p : *pending) {
      // Times are in seconds, with 2 s of slack: for a watch started at 1000, a request from 998
      // is notified and one from 997 is not.
      if (seen.contains(p.id) || p.time < watch_start - 2) continue;
      const std::string language = Config().language;
      if (ticketJoin(p)) {
        (void)Notify(ctx, BuildTicketJoinMessage(language, p.id, p.name));
        continue;
      }
      (void)Notify(ctx, BuildPendingMessage(language, p.id, p.name, p.by_code ? "code" : ""));
    }
    remember(*pending);
  };
  auto handle = [&](const api::Event& e) {
    if (o_.on_event) o_.on_event(e);
    if (e.kind == "peers" || e.kind == "peer-up" || e.kind == "peer-down") {
      if (auto pending = refresh(); pending && following) remember(*pending);
      return;
    }
    if (e.kind != "pending") return;
    std::string id;
    bool ticket = false;
    // The event names the peer but carries no id, so the id is looked up in a fresh list: first by
    // name, then by taking a sole entry whatever its name. If the refresh fails or several entries
    // all differ, the id stays empty and the message is keyed by the name.
    if (auto pending = refresh()) {
      const api::PendingPeer* found = nullptr;
      for (const api::PendingPeer& p : *pending) {
        if (p.name == e.peer) {
          found = &p;
          break;
        }
      }
      if (found == nullptr && pending->size() == 1) found = &pending->front();
      if (found != nullptr) {
        id = found->id;
        ticket = e.info.empty() && ticketJoin(*found);
      }
      // Marks this request as seen, so that the next opening of the stream does not announce it a
      // second time.
      if (following) remember(*pending);
    }
    const std::string language = Config().language;
    Message m = ticket ? BuildTicketJoinMessage(language, id, e.peer) : BuildPendingMessage(language, id, e.peer, e.info);
    (void)Notify(ctx, m);  // failures went to on_error
  };
  // The refresh before each opening keeps the summary current even if the stream cannot be opened.
  // It does not touch `seen`, which leaves new requests for `opened` to announce.
  while (!ctx.Done()) {
    if (serving && !serving(ctx)) return;
    (void)refresh();
    (void)client->Events(ctx, handle, opened);
    following = false;
    // True means `ctx` ended during the pause, so the wait never delays shutdown by the full 2 s.
    if (ctx.WaitFor(2s)) return;
  }
}

}  // namespace kivo::notifications
