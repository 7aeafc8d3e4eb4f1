#include "internal/clipboardintegration/nativeboard/x11_board.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <optional>

#include "engine/errors.h"
#include "internal/base/gcc_warnings.h"
#include "internal/base/thread_name.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/imagecapture/imagecapture.h"
#include "internal/clipboardintegration/nativeboard/file_urls.h"
#include "internal/clipboardintegration/nativeboard/stop_on_done.h"
#include "internal/clipboardintegration/nativeboard/x11_connect.h"
#include "internal/clipboardintegration/nativeboard/png_beside.h"
#include "internal/clipboardintegration/nativeboard/x11_source.h"

namespace kivo::nativeboard {

namespace {

using Clock = std::chrono::steady_clock;
using clipboardintegration::ImageCaptureError;

constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kTransferIdle = std::chrono::seconds(5);
// Ended writes whose connections stay open for the watcher (see writeTargets).
constexpr ptrdiff_t kMaxEndedServers = 8;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

// Which targets carry which part, tried and offered in this order.
struct TargetRow {
  std::string_view format;
  std::vector<std::string_view> targets;
};
const std::vector<TargetRow>& TargetTable() {
  static const std::vector<TargetRow> rows = {
      {"text/plain", {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}},
      {"text/html", {"text/html"}},
      {"image/png", {"image/png"}},
  };
  return rows;
}
constexpr std::string_view kAcceptedImages[] = {"image/png", "image/jpeg", "image/tiff", "image/webp",
                                                "image/gif", "image/heic", "image/heif"};

// The password manager's hint is one short word.
constexpr int64_t kMaxHintRead = 4096;

Error Interrupted() { return Error::New("X11 clipboard selection was interrupted"); }
Error IncrInterrupted() { return Error::New("X11 incremental selection was interrupted"); }

// One open display connection with its private window.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open() {
    if (!DisplayConfigured()) return Fail(kErrUnavailable);
    // Bounded: a display that accepts and never answers fails like one
    // that cannot be reached.
    const DisplayConnection dc = ConnectDisplay();
    if (dc.c == nullptr) {
      // A display is configured but cannot be reached now (a restarting X
      // server): worth trying again, unlike a session without one.
      return Fail(engine::NewErr(engine::kUnavailable, "the X11 display cannot be reached").WithRetry(true));
    }
    xcb_connection_t* c = dc.c;
    const int screen_num = dc.screen;
    auto conn = std::unique_ptr<Conn>(new Conn(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    if (screen_num < 0 || screen_num >= it.rem) return Fail(kErrUnavailable);
    for (int i = 0; i < screen_num; ++i) xcb_screen_next(&it);
    conn->root = it.data->root;
    conn->window = xcb_generate_id(c);
    if (conn->window == static_cast<uint32_t>(-1)) return Fail(Error::New("X11 clipboard protocol is unavailable"));
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto cookie = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, conn->window, conn->root, 0, 0, 1, 1, 0,
                                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                                            &mask);
    if (XPtr<xcb_generic_error_t> err{xcb_request_check(c, cookie)}) {
      return Fail(Error::New("cannot create the X11 clipboard window"));
    }
    // The core request limit, not the BIG-REQUESTS one: every client
    // handles properties of this size in one piece.
    conn->chunk = static_cast<int64_t>(setup->maximum_request_length) * 4 - 32;
    conn->clipboard = conn->Atom("CLIPBOARD");
    conn->incr = conn->Atom("INCR");
    conn->property = conn->Atom("_KIVO_CLIPBOARD");
    conn->targets = conn->Atom("TARGETS");
    if (conn->clipboard == 0 || conn->incr == 0 || conn->property == 0 || conn->targets == 0 || conn->chunk <= 0) {
      return Fail(Error::New("X11 clipboard protocol is unavailable"));
    }
    return conn;
  }
  ~Conn() { xcb_disconnect(c); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  xcb_atom_t Atom(std::string_view name) {
    auto r = XPtr<xcb_intern_atom_reply_t>(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : 0;
  }
  std::optional<std::string> AtomName(xcb_atom_t a) {
    auto r = XPtr<xcb_get_atom_name_reply_t>(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    if (!r) return std::nullopt;
    return std::string(xcb_get_atom_name_name(r.get()), static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
  }
  xcb_window_t Owner() {
    auto r = XPtr<xcb_get_selection_owner_reply_t>(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    return r ? r->owner : XCB_NONE;
  }

  // The next event, or null at the deadline, on the end of the connection
  // or when `stop_fd` becomes readable.
  XPtr<xcb_generic_event_t> Next(std::optional<Clock::time_point> deadline, int stop_fd = -1) {
    for (;;) {
      if (auto* ev = xcb_poll_for_event(c)) return XPtr<xcb_generic_event_t>(ev);
      if (xcb_connection_has_error(c) != 0) return nullptr;
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        timeout = static_cast<int>(left);
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) return nullptr;
      if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return nullptr;
    }
  }

  Status SetProperty(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format, const uint8_t* data,
                     size_t len) {
    auto cookie = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, w, prop, type, format,
                                              static_cast<uint32_t>(len / (format / 8)), data);
    if (XPtr<xcb_generic_error_t> err{xcb_request_check(c, cookie)}) {
      return Fail(Error::New("X11 property write failed"));
    }
    return Ok();
  }

  xcb_connection_t* const c;
  xcb_window_t root = 0, window = 0;
  xcb_atom_t clipboard = 0, incr = 0, property = 0, targets = 0;
  int64_t chunk = 0;

 private:
  explicit Conn(xcb_connection_t* conn) : c(conn) {}
};

struct Prop {
  xcb_atom_t type = 0;
  uint8_t format = 0;
  std::vector<uint8_t> data;
};

// Reads and deletes our property, asking for at most `limit` bytes.
Result<Prop> ReadProperty(Conn& x, int64_t limit) {
  const uint32_t units = static_cast<uint32_t>((limit + 3) / 4);
  auto r = XPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
      x.c, xcb_get_property(x.c, 1, x.window, x.property, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
  if (!r) return Fail(Interrupted());
  if (r->bytes_after > 0) return Fail(ImageCaptureError(std::string(engine::kLimitExceeded)));
  Prop p;
  p.type = r->type;
  p.format = r->format;
  const auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
  p.data.assign(v, v + xcb_get_property_value_length(r.get()));
  if (static_cast<int64_t>(p.data.size()) > limit) return Fail(ImageCaptureError(std::string(engine::kLimitExceeded)));
  return p;
}

Result<std::optional<std::vector<uint8_t>>> ReadIncremental(Conn& x, uint8_t format, int64_t limit,
                                                            const Prop& announced, Clock::time_point deadline) {
  if (announced.data.size() >= 4) {
    uint32_t size = 0;
    std::memcpy(&size, announced.data.data(), 4);
    if (static_cast<int64_t>(size) > limit) return Fail(ImageCaptureError(std::string(engine::kLimitExceeded)));
  }
  std::vector<uint8_t> out;
  for (;;) {
    auto ev = x.Next(deadline);
    if (!ev || (ev->response_type & 0x7f) == 0) return Fail(IncrInterrupted());
    if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
    if (pn->window != x.window || pn->atom != x.property || pn->state != XCB_PROPERTY_NEW_VALUE) continue;
    auto chunk = ReadProperty(x, limit);
    if (!chunk) return Fail(chunk.error());
    if (chunk->data.empty()) return std::optional<std::vector<uint8_t>>(std::move(out));
    if (chunk->format != format) return Fail(ImageCaptureError(std::string(engine::kInvalidArgument)));
    if (static_cast<int64_t>(out.size() + chunk->data.size()) > limit) {
      return Fail(ImageCaptureError(std::string(engine::kLimitExceeded)));
    }
    out.insert(out.end(), chunk->data.begin(), chunk->data.end());
  }
}

// Converts one target into our property and reads it; nothing when the
// owner refuses the conversion or answers in another format.
Result<std::optional<std::vector<uint8_t>>> ReadLimited(Conn& x, xcb_atom_t target, uint8_t format, int64_t limit,
                                                        Clock::time_point deadline) {
  auto cookie = xcb_convert_selection_checked(x.c, x.window, x.clipboard, target, x.property, XCB_CURRENT_TIME);
  if (XPtr<xcb_generic_error_t> err{xcb_request_check(x.c, cookie)}) return Fail(Interrupted());
  for (;;) {
    auto ev = x.Next(deadline);
    if (!ev || (ev->response_type & 0x7f) == 0) return Fail(Interrupted());
    if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
    if (n->requestor != x.window || n->target != target) continue;
    if (n->property == XCB_NONE) return std::optional<std::vector<uint8_t>>();
    break;
  }
  auto p = ReadProperty(x, limit);
  if (!p) return Fail(p.error());
  if (p->type == x.incr) return ReadIncremental(x, format, limit, *p, deadline);
  if (p->format == format) return std::optional<std::vector<uint8_t>>(std::move(p->data));
  return std::optional<std::vector<uint8_t>>();
}

struct Offers {
  std::map<xcb_atom_t, std::string> names;  // empty: the owner did not answer TARGETS
};

class Reader {
 public:
  Reader(Conn& x, Clock::time_point deadline, std::vector<Refusal>& refusals)
      : x_(x), deadline_(deadline), refusals_(refusals) {}

  Result<std::optional<std::vector<uint8_t>>> Target(std::string_view name, int64_t limit) {
    xcb_atom_t a = x_.Atom(name);
    if (a == 0) return std::optional<std::vector<uint8_t>>();
    if (!offers_.names.empty() && !offers_.names.contains(a)) return std::optional<std::vector<uint8_t>>();
    return ReadLimited(x_, a, 8, limit, deadline_);
  }

  Status ReadOffers() {
    auto t = ReadLimited(x_, x_.targets, 32, kMaxTextRead, deadline_);
    if (!t) return Fail(t.error());
    if (!*t) return Ok();
    const auto& d = **t;
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
      xcb_atom_t a = 0;
      std::memcpy(&a, d.data() + i, 4);
      auto name = x_.AtomName(a);
      if (!name) return Fail(Error::New("X11 clipboard target name lookup failed"));
      offers_.names[a] = *name;
    }
    return Ok();
  }

  bool Offered(std::string_view name) {
    for (const auto& [a, n] : offers_.names) {
      if (n == name) return true;
    }
    return false;
  }

  // Whether the owner marks its copy as a password manager's secret: the
  // hint must be listed in TARGETS and read "secret". Read before anything
  // else, so a secret's bytes are never asked for.
  Result<bool> Secret() {
    if (!Offered(clipboardintegration::kPasswordManagerHint)) return false;
    auto d = Target(clipboardintegration::kPasswordManagerHint, kMaxHintRead);
    if (!d) {
      // A hint too long to be "secret" is no hint.
      if (clipboardintegration::IsImageCapture(d.error())) return false;
      return Fail(d.error());
    }
    return *d && clipboardintegration::IsPasswordManagerSecret(**d);
  }

  Result<std::vector<clip::File>> Files() {
    for (std::string_view t : {"text/uri-list", "x-special/gnome-copied-files"}) {
      auto d = Target(t, kMaxTextRead);
      if (!d) return Fail(d.error());
      if (!*d) continue;
      auto files = ClipboardFiles(ParseFileURLs(std::string_view(reinterpret_cast<const char*>((*d)->data()),
                                                                 (*d)->size())));
      if (!files.empty()) return files;
    }
    return std::vector<clip::File>{};
  }

  // A text over its limit is left out and noted; the read goes on.
  Status Text(clip::Snapshot& s) {
    for (const TargetRow& row : TargetTable()) {
      if (row.format == "image/png") continue;
      for (std::string_view t : row.targets) {
        auto d = Target(t, kMaxTextRead);
        if (!d) {
          if (!clipboardintegration::IsImageCapture(d.error())) return Fail(d.error());
          refusals_.push_back({std::string(row.format), clipboardintegration::AsCode(d.error())});
          break;
        }
        if (*d && !(*d)->empty()) {
          s.parts.push_back(clip::Part{std::string(row.format), std::move(**d), "", 0, ""});
          break;
        }
      }
    }
    return Ok();
  }

  // The accepted image on offer, read whole and checked complete. An
  // image that cannot be taken is noted with its reason, not fatal.
  Status Image(clip::Snapshot& s, const std::set<std::string>& made) {
    std::vector<imagecapture::Offer> offers;
    std::vector<xcb_atom_t> atoms;
    for (const auto& [a, name] : offers_.names) {
      if (made.contains(name)) continue;
      offers.push_back({name});
      atoms.push_back(a);
    }
    const std::vector<std::string> accepted(std::begin(kAcceptedImages), std::end(kAcceptedImages));
    auto d = imagecapture::Choose(offers, accepted, 0);
    if (d.action == imagecapture::kActionNone) return Ok();
    if (d.action == imagecapture::kActionReject) {
      refusals_.push_back({FirstImageOffer(offers), d.code});
      return Ok();
    }
    auto bytes = ReadLimited(x_, atoms[static_cast<size_t>(d.index)], 8, d.max_bytes, deadline_);
    if (!bytes) {
      if (!clipboardintegration::IsImageCapture(bytes.error())) return Fail(bytes.error());
      refusals_.push_back({d.mime, clipboardintegration::AsCode(bytes.error())});
      return Ok();
    }
    // A refused conversion yields no bytes, which no check accepts.
    std::vector<uint8_t> data = *bytes ? std::move(**bytes) : std::vector<uint8_t>{};
    wire::MemoryReader r{std::span<const uint8_t>(data)};
    if (auto code = imagecapture::ValidateComplete(d.mime, r, static_cast<int64_t>(data.size())); !code.empty()) {
      refusals_.push_back({d.mime, code});
      return Ok();
    }
    s.parts.push_back(clip::Part{d.mime, std::move(data), "", 0, ""});
    return Ok();
  }

 private:
  static std::string FirstImageOffer(const std::vector<imagecapture::Offer>& offers) {
    for (const auto& o : offers) {
      if (imagecapture::IsImageOffer(o.token)) return o.token;
    }
    return "";
  }

  Conn& x_;
  Clock::time_point deadline_;
  std::vector<Refusal>& refusals_;
  Offers offers_;
};

// The owner window's WM_CLASS names the application, with its icon.
std::optional<sourceapp::Application> OwnerApplication(Conn& x, xcb_window_t owner) {
  return X11Source(x.c, owner);
}

struct TransferKey {
  xcb_window_t window;
  xcb_atom_t property;
  auto operator<=>(const TransferKey&) const = default;
};
struct Transfer {
  xcb_atom_t target = 0;
  // In the serving task's table, which lives as long as the task.
  const std::vector<uint8_t>* data = nullptr;
  size_t offset = 0;
  Clock::time_point until;
};

}  // namespace

// Only the local display: a clipboard reached over the network (an ssh
// forwarded display, say) is not this desktop's.
bool DisplayConfigured() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr) return false;
  const std::string_view v(d);
  return v.starts_with(":") || v.starts_with("unix:");
}

// One serving task: owns the connection that owns the selection. It
// answers every request made of it with exactly one SelectionNotify: what
// was offered as long as it owns the selection, a refusal after. Losing
// the selection (another client's copy, or the board's own next write)
// ends it only once the transfers it began have ended, each with the bytes
// it began with: their requestors are waiting for the rest, and nobody
// else will send it.
struct X11Board::Server {
  std::unique_ptr<Conn> conn;
  std::map<xcb_atom_t, std::vector<uint8_t>> table;
  // Targets the board made itself beside the content (the PNG of an
  // original image): a read of this selection takes the original.
  std::set<std::string> made;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};
  // The selection was taken from this task.
  std::atomic<bool> done{false};
  // The task has ended: nothing waits on this connection any more.
  std::atomic<bool> finished{false};
  std::thread thread;
  // The board's generation, which counts this window as its own while
  // the connection is open.
  std::shared_ptr<Generation> gen;

  ~Server() {
    if (stop_fd >= 0) {
      stopping = true;
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof(one));
    }
    if (thread.joinable()) thread.join();
    if (stop_fd >= 0) ::close(stop_fd);
    if (gen && conn) gen->DropOwn(conn->window);  // before the connection closes
  }

  Status Publish(std::map<TransferKey, Transfer>& transfers, xcb_window_t requestor, xcb_atom_t property,
                 xcb_atom_t target, const std::vector<uint8_t>& data) {
    Conn& x = *conn;
    if (target == x.targets) return x.SetProperty(requestor, property, XCB_ATOM_ATOM, 32, data.data(), data.size());
    if (static_cast<int64_t>(data.size()) <= x.chunk) {
      return x.SetProperty(requestor, property, target, 8, data.data(), data.size());
    }
    if (transfers.size() >= kMaxOutgoingTransfers) return Fail(Error::New("too many X11 clipboard transfers"));
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto cookie = xcb_change_window_attributes_checked(x.c, requestor, XCB_CW_EVENT_MASK, &mask);
    if (XPtr<xcb_generic_error_t> err{xcb_request_check(x.c, cookie)}) {
      return Fail(Error::New("X11 requestor window is gone"));
    }
    const uint32_t len = static_cast<uint32_t>(data.size());
    if (auto st = x.SetProperty(requestor, property, x.incr, 32, reinterpret_cast<const uint8_t*>(&len), 4); !st) {
      return st;
    }
    transfers[{requestor, property}] = Transfer{target, &data, 0, Clock::now() + kTransferIdle};
    return Ok();
  }

  void Answer(std::map<TransferKey, Transfer>& transfers, const xcb_selection_request_event_t& req) {
    Conn& x = *conn;
    xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
    auto it = table.find(req.target);
    const bool ok = !done && it != table.end() && Publish(transfers, req.requestor, prop, req.target, it->second);
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = ok ? prop : XCB_NONE;
    char buf[32] = {};
    std::memcpy(buf, &n, sizeof(n));
    // Unchecked: a requestor gone meanwhile earns an X error, which the
    // loop passes over.
    xcb_send_event(x.c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, buf);
    xcb_flush(x.c);
  }

  void NextChunk(std::map<TransferKey, Transfer>& transfers, const xcb_property_notify_event_t& pn) {
    if (pn.state != XCB_PROPERTY_DELETE) return;
    auto it = transfers.find({pn.window, pn.atom});
    if (it == transfers.end()) return;
    Transfer& t = it->second;
    const size_t n = std::min<size_t>(static_cast<size_t>(conn->chunk), t.data->size() - t.offset);
    auto st = conn->SetProperty(pn.window, pn.atom, t.target, 8, t.data->data() + t.offset, n);
    if (n == 0 || !st) {
      transfers.erase(it);
      return;
    }
    t.offset += n;
    t.until = Clock::now() + kTransferIdle;
  }

  void Serve() {
    Conn& x = *conn;
    std::map<TransferKey, Transfer> transfers;
    for (;;) {
      auto now = Clock::now();
      std::erase_if(transfers, [&](const auto& kv) { return kv.second.until < now; });
      if (done && transfers.empty()) break;
      // Woken when the next transfer runs out, so a task that lost the
      // selection ends even when nothing more happens.
      std::optional<Clock::time_point> wake;
      for (const auto& [key, t] : transfers) wake = std::min(wake.value_or(t.until), t.until);
      auto ev = x.Next(wake, stop_fd);
      if (!ev) {
        if (stopping || xcb_connection_has_error(x.c) != 0 || !wake || Clock::now() < *wake) break;
        continue;
      }
      // An X error is one request's failure (a requestor gone before its
      // answer was sent), not the connection's: the others are still
      // served.
      const uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_SELECTION_CLEAR) {
        done = true;
      } else if (type == XCB_SELECTION_REQUEST) {
        Answer(transfers, *reinterpret_cast<xcb_selection_request_event_t*>(ev.get()));
      } else if (type == XCB_PROPERTY_NOTIFY) {
        NextChunk(transfers, *reinterpret_cast<xcb_property_notify_event_t*>(ev.get()));
      }
    }
    done = true;
    finished = true;
  }
};

Result<std::unique_ptr<X11Board>> X11Board::Open() {
  auto probe = Conn::Open();
  if (!probe) return Fail(probe.error());
  return std::unique_ptr<X11Board>(new X11Board());
}

X11Board::~X11Board() {
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<std::thread> watchers;
  {
    base::MutexLock l(mu_);
    servers.swap(servers_);
    watchers.swap(watchers_);
  }
  // Watchers end with their contexts, which end before the board goes.
  for (std::thread& t : watchers) {
    if (t.joinable()) t.join();
  }
}

void X11Board::ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                                std::function<void()> closed) {
  std::thread t([ctx, gen = gen_, changed = std::move(changed), closed = std::move(closed)] {
    base::NameThread("x11-watch");
    const StopOnDone stop_on_done(ctx);
    if (!stop_on_done.ok()) {
      closed();
      return;
    }
    const int stop = stop_on_done.fd();
    while (!ctx.Done()) {
      auto conn = Conn::Open();
      if (conn) {
        Conn& x = **conn;
        auto q = XPtr<xcb_xfixes_query_version_reply_t>(
            xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 5, 0), nullptr));
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.c, &xcb_xfixes_id);
        if (!q || ext == nullptr || !ext->present) break;  // no XFixes: the timer alone
        // Checked, so this waits for the server's answer: only from then on
        // is every change of owner told to us, and only then may the
        // generation be given out (a copy made before would keep it and be
        // skipped as already seen).
        auto selected = xcb_xfixes_select_selection_input_checked(
            x.c, x.window, x.clipboard,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        if (XPtr<xcb_generic_error_t> err{xcb_request_check(x.c, selected)}; err == nullptr) {
          // Whatever happened while nobody watched counts as a change.
          gen->value.fetch_add(1);
          gen->watching.fetch_add(1);
          const uint8_t notify = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
          for (;;) {
            auto ev = x.Next(std::nullopt, stop);
            if (!ev) break;
            if ((ev->response_type & 0x7f) == notify) {
              const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev.get());
              if (n->owner == XCB_NONE || !gen->HearOwn(n->owner)) gen->value.fetch_add(1);
              changed();
            }
          }
          gen->watching.fetch_sub(1);
        }
      }
      // Lost or never reached: try again shortly (an X server restarting).
      stop_on_done.WaitFor(std::chrono::seconds(2));
    }
    closed();
  });
  base::MutexLock l(mu_);
  watchers_.push_back(std::move(t));
}

std::string X11Board::ClipboardGeneration() {
  if (gen_->watching.load() <= 0) return "";
  // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
  KIVO_GCC_IGNORE("-Wrestrict")
  return "x" + std::to_string(gen_->value.load());
  KIVO_GCC_RESTORE
}

std::vector<Refusal> X11Board::Refusals() {
  base::MutexLock l(mu_);
  return refusals_;
}

void X11Board::SetAfterTakeHookForTest(std::function<void()> hook) {
  base::MutexLock l(mu_);
  after_take_ = std::move(hook);
}

int X11Board::ServingTasks() {
  base::MutexLock l(mu_);
  return static_cast<int>(
      std::count_if(servers_.begin(), servers_.end(), [](const auto& sv) { return !sv->finished.load(); }));
}

Result<clip::Snapshot> X11Board::Read() {
  auto r = read(false);
  if (!r) return Fail(r.error());
  return std::move(r->snapshot);
}

Result<clipboardintegration::CaptureRead> X11Board::ReadForCapture() { return read(true); }

Result<clipboardintegration::CaptureRead> X11Board::read(bool capture) {
  // Taken before reading, so a change during the read makes the next
  // generation differ and the content is read again.
  const std::string generation = ClipboardGeneration();
  auto conn = Conn::Open();
  if (!conn) return Fail(conn.error());
  Conn& x = **conn;
  const auto deadline = Clock::now() + kReadLimit;
  clipboardintegration::CaptureRead out;
  clip::Snapshot& s = out.snapshot;
  s.copy_id = generation;
  std::vector<Refusal> refusals;
  const xcb_window_t owner = x.Owner();
  if (owner == XCB_NONE) {
    base::MutexLock l(mu_);
    refusals_.clear();
    return out;
  }
  // When the selection is this board's own write, what it made beside the
  // content is not content: the write is read back as it was written.
  std::set<std::string> made;
  {
    base::MutexLock l(mu_);
    for (const auto& sv : servers_) {
      if (sv->conn->window == owner && !sv->done.load()) made = sv->made;
    }
  }
  Reader r(x, deadline, refusals);
  if (auto st = r.ReadOffers(); !st) return Fail(st.error());
  if (capture) {
    auto secret = r.Secret();
    if (!secret) return Fail(secret.error());
    if (*secret) {
      base::MutexLock l(mu_);
      refusals_.clear();
      out.marker = std::string(clipboardintegration::kPasswordManagerMarker);
      return out;
    }
  }
  if (!IsWaylandSession()) s.source_application = OwnerApplication(x, owner);
  auto files = r.Files();
  if (!files) return Fail(files.error());
  if (!files->empty()) {
    s.files = std::move(*files);
  } else {
    if (auto st = r.Text(s); !st) return Fail(st.error());
    if (auto st = r.Image(s, made); !st) return Fail(st.error());
  }
  if (x.Owner() != owner) return Fail(Error::New("X11 clipboard changed during read"));
  {
    base::MutexLock l(mu_);
    refusals_ = refusals;
  }
  // Nothing could be taken: say why, as the image's (or the text's) reason.
  if (s.parts.empty() && s.files.empty() && !refusals.empty()) {
    return Fail(ImageCaptureError(refusals.back().code));
  }
  out.left_out = std::move(refusals);
  return out;
}

Status X11Board::Write(const clip::Snapshot& s) { return write(s, false); }

Status X11Board::WriteSecret(const clip::Snapshot& s) { return write(s, true); }

Status X11Board::write(const clip::Snapshot& s, bool secret) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> offers;
  std::set<std::string> made;
  if (!s.files.empty()) {
    std::string uris, gnome = "copy";
    for (const clip::File& f : s.files) {
      std::string u = FileURL(f.path);
      uris += u + "\r\n";
      gnome += "\n" + u;
    }
    offers.emplace_back("text/uri-list", std::vector<uint8_t>(uris.begin(), uris.end()));
    offers.emplace_back("x-special/gnome-copied-files", std::vector<uint8_t>(gnome.begin(), gnome.end()));
  } else {
    bool has_png = false;
    for (const clip::Part& p : s.parts) has_png = has_png || p.format == "image/png";
    for (const clip::Part& p : s.parts) {
      if (clip::IsOriginalImage(p.format)) {
        // The image's own bytes under its type, and a PNG made from it for
        // programs that paste only PNG.
        const bool had_png = has_png;
        if (auto st = AppendOriginalImage(p, has_png, offers); !st) return st;
        if (has_png && !had_png) made.insert("image/png");
        continue;
      }
      const TargetRow* row = nullptr;
      for (const TargetRow& r : TargetTable()) {
        if (r.format == p.format) row = &r;
      }
      // Nothing is offered when one part cannot be: a half-written
      // clipboard would read back as another content.
      if (row == nullptr) return Fail(ImageCaptureError(std::string(engine::kUnsupported)));
      for (std::string_view t : row->targets) offers.emplace_back(std::string(t), p.data);
    }
  }
  if (secret) {
    offers.emplace_back(std::string(clipboardintegration::kPasswordManagerHint),
                        std::vector<uint8_t>(clipboardintegration::kPasswordManagerSecret.begin(),
                                             clipboardintegration::kPasswordManagerSecret.end()));
  }
  return writeTargets(offers, std::move(made));
}

Status X11Board::WriteTargets(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& offers) {
  return writeTargets(offers, {});
}

Status X11Board::writeTargets(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& offers,
                              std::set<std::string> made) {
  auto conn = Conn::Open();
  if (!conn) return Fail(conn.error());
  auto server = std::make_unique<Server>();
  server->conn = std::move(*conn);
  server->made = std::move(made);
  Conn& x = *server->conn;
  std::vector<xcb_atom_t> list = {x.targets};
  for (const auto& [name, bytes] : offers) {
    xcb_atom_t a = x.Atom(name);
    if (a == 0) return Fail(Error::New("X11 clipboard protocol is unavailable"));
    if (!server->table.contains(a)) list.push_back(a);
    server->table[a] = bytes;
  }
  std::vector<uint8_t> targets(list.size() * 4);
  std::memcpy(targets.data(), list.data(), targets.size());
  server->table[x.targets] = std::move(targets);

  // Before the take: once the selection is this window's, requests come,
  // and each must be answered.
  server->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (server->stop_fd < 0) return Fail(Error::New("cannot start serving the X11 clipboard"));
  // Before the take, so the watcher never hears of it as another's; a
  // server given up below takes its window off the list again.
  server->gen = gen_;
  gen_->AddOwn(x.window);
  auto cookie = xcb_set_selection_owner_checked(x.c, x.window, x.clipboard, XCB_CURRENT_TIME);
  if (XPtr<xcb_generic_error_t> err{xcb_request_check(x.c, cookie)}) {
    return Fail(Error::New("X11 clipboard ownership was lost"));
  }
  std::function<void()> after_take;
  {
    base::MutexLock l(mu_);
    after_take = after_take_;
  }
  if (after_take) after_take();
  // Taken by another client at once, the selection was still this
  // window's for a moment, and a request may have reached it meanwhile:
  // the server runs all the same and answers it, then ends at its
  // SelectionClear.
  const bool kept = x.Owner() == x.window;
  if (kept) gen_->value.fetch_add(1);
  Server* raw = server.get();
  server->thread = std::thread([raw] { base::NameThread("x11-serve"); raw->Serve(); });
  base::MutexLock l(mu_);
  // Servers whose selection was taken end once their transfers have. Each
  // closes its connection once the watcher has heard of its take (or
  // nobody watches): heard of after its window id was freed, the take
  // would count as another program's copy. At most kMaxEndedServers stay
  // open (a watcher that stopped hears of nothing). One still finishing a
  // transfer is never closed: its requestor would wait for the rest
  // forever.
  std::erase_if(servers_, [this](const std::unique_ptr<Server>& sv) {
    return sv->finished.load() && (gen_->watching.load() <= 0 || gen_->Heard(sv->conn->window));
  });
  const auto ended = [](const auto& sv) { return sv->finished.load(); };
  for (auto n = std::count_if(servers_.begin(), servers_.end(), ended); n > kMaxEndedServers; --n) {
    servers_.erase(std::find_if(servers_.begin(), servers_.end(), ended));
  }
  servers_.push_back(std::move(server));
  if (!kept) return Fail(Error::New("X11 clipboard ownership was lost"));
  return Ok();
}

}  // namespace kivo::nativeboard
