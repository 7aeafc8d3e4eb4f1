// The observing half of the clipboard loop: ticks, baselines, observations,
// capture blocks, imports.
#include "internal/clipboardintegration/clipboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "engine/errors.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::clipboardintegration {

namespace {

constexpr std::string_view kImageFormats[] = {"image/png",  "image/tiff", "image/jpeg", "image/gif",
                                              "image/heic", "image/heif", "image/webp"};

// A format as the log may show it: the clipboard owner names its offers,
// so anything but a plain MIME-like name is not repeated.
std::string LoggableFormat(std::string_view f) {
  const bool plain = !f.empty() && f.size() <= 64 && std::all_of(f.begin(), f.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/.+-_").find(c) != std::string_view::npos;
  });
  return plain ? std::string(f) : std::string("an unnamed type");
}

std::string CleanPath(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().string();
}

}  // namespace

bool EndsEpoch(const Error& e) {
  const Error* c = e.FindCoded();
  if (c == nullptr) return false;
  const std::string& code = c->code();
  return code == engine::kConflict || code == engine::kSuspended || code == engine::kInvalidState ||
         code == engine::kInvalidArgument;
}

bool IsImagePart(std::string_view format) {
  for (std::string_view f : kImageFormats) {
    if (f == format) return true;
  }
  return false;
}

bool HasImagePart(const clip::Snapshot& s) {
  for (const clip::Part& p : s.parts) {
    if (IsImagePart(p.format)) return true;
  }
  return false;
}

std::string Describe(const clip::Snapshot& s) {
  if (s.files.size() == 1) return "1 file";
  if (s.files.size() > 1) return fmt::format("{} files", s.files.size());
  return HasImagePart(s) ? "image" : "text";
}

std::string AsCode(const Error& e) {
  const Error* c = e.FindCoded();
  if (c != nullptr && !c->code().empty()) return c->code();
  return std::string(engine::kUnavailable);
}

bool SameHeldPaths(const std::vector<std::string>& held, const clip::Snapshot& s) {
  if (held.empty() || s.files.empty()) return false;
  for (const clip::File& f : s.files) {
    if (f.path.empty()) continue;
    std::string p = CleanPath(f.path);
    for (const std::string& h : held) {
      if (!h.empty() && CleanPath(h) == p) return true;
    }
  }
  return false;
}

std::string RandomBase32(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<uint8_t> b = cryptoutil::RandomBytes(n);
  std::string out;
  out.reserve(n);
  for (uint8_t v : b) out.push_back(kAlphabet[v & 31]);
  return out;
}

bool IsPasswordManagerSecret(const std::vector<uint8_t>& value) {
  std::string_view v(reinterpret_cast<const char*>(value.data()), value.size());
  while (!v.empty() && (v.back() == '\0' || v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v == kPasswordManagerSecret;
}

Result<CaptureRead> ReadForCapture(Board& b) {
  if (auto* c = dynamic_cast<CaptureBoard*>(&b)) return c->ReadForCapture();
  auto s = b.Read();
  if (!s) return Fail(s.error());
  return CaptureRead{std::move(*s), ""};
}

WriteOutcome WriteBoard(Board& b, const std::string& copy_id, const clip::Snapshot& s) {
  if (auto* c = dynamic_cast<CopyIDBoard*>(&b)) return c->WriteWithCopyID(s, copy_id);
  WriteOutcome out;
  if (auto st = b.Write(s); !st) out.err = st.error();
  return out;
}

bool SupportsOriginalImages(Board& b) {
  auto* o = dynamic_cast<OriginalImagesBoard*>(&b);
  return o != nullptr && o->SupportsOriginalImages();
}

bool SupportsOriginalImageRead(Board& b) {
  if (auto* r = dynamic_cast<OriginalImageReadBoard*>(&b)) return r->SupportsOriginalImageRead();
  return SupportsOriginalImages(b);
}

bool CarriesCopyID(Board& b) {
  auto* c = dynamic_cast<CopyIDBoard*>(&b);
  return c != nullptr && c->HasCopyID();
}

Clipboard::Clipboard(Options o)
    : e_(o.engine),
      board_(o.board),
      poll_(o.poll > runtime::Duration::zero() ? o.poll : kDefaultPoll),
      quiet_poll_(o.quiet_poll > runtime::Duration::zero() ? o.quiet_poll : kQuietPoll),
      o_(std::move(o)),
      clock_(o_.clock != nullptr ? *o_.clock : runtime::SystemClock()) {}

Clipboard::~Clipboard() {
  base::MutexLock l(mu_);
  if (!staging_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(staging_dir_, ec);
  }
}

void Clipboard::emit(std::string kind, std::string peer, std::string info) {
  if (!o_.emit) return;
  o_.emit(api::Event{std::move(kind), std::move(peer), std::move(info), 0});
}

// A failure line goes to the log the first time its kind is seen since the
// last success, so a broken image held on the clipboard costs one line, not
// one per tick; the daemon status always shows the latest.
void Clipboard::fail(std::string line, bool shown) {
  if (shown) last_error_ = CaptureError{line, clock_.NowMs()};
  if (logged_.insert(line).second && o_.logf) o_.logf(line);
}

void Clipboard::succeeded() {
  logged_.clear();
  last_error_.reset();
}

std::optional<CaptureError> Clipboard::LastCaptureError() {
  base::MutexLock l(mu_);
  return last_error_;
}

void Clipboard::release(const std::string& lease) {
  if (lease.empty()) return;
  (void)e_->ReleaseContent(Ctx::Background(), lease);
}

void Clipboard::releaseHeld() {
  release(held_);
  held_.clear();
}

std::string Clipboard::copyIDOf(const clip::Snapshot& s) { return CarriesCopyID(*board_) ? s.copy_id : ""; }

bool Clipboard::Ready() {
  base::MutexLock l(mu_);
  return !epoch_.empty();
}

void Clipboard::IgnoreReceipts(const std::vector<std::string>& receipt_ids) {
  base::MutexLock l(mu_);
  tried_.insert(receipt_ids.begin(), receipt_ids.end());
}

Result<clip::Snapshot> Clipboard::Read(const Ctx&) {
  base::MutexLock l(mu_);
  return board_->Read();
}

void Clipboard::Initialize(const Ctx& ctx) {
  base::MutexLock l(mu_);
  if (initialized_) return;
  initialized_ = true;
  tried_.clear();
  auto listed = e_->ListReceived(ctx);
  if (!listed) {
    initialized_ = false;
    return;
  }
  // Content received before the loop started is never applied by itself.
  for (const engine::ReceivedContent& r : *listed) tried_.insert(r.receipt_id);
  tickLocked(ctx);
}

void Clipboard::Tick(const Ctx& ctx) {
  base::MutexLock l(mu_);
  tryApply(ctx);
  tickLocked(ctx);
}

namespace {

// What wakes the loop: timer ticks, change signals, the end of the context.
// Shared with the timer and the board's callbacks, which may outlive Run.
struct Wake {
  base::Mutex mu;
  base::CondVar cv;
  int ticks GUARDED_BY(mu) = 0;
  int changes GUARDED_BY(mu) = 0;
  int received GUARDED_BY(mu) = 0;
  bool done GUARDED_BY(mu) = false;
  bool board_closed GUARDED_BY(mu) = false;  // the board stopped signalling changes
  bool stopped GUARDED_BY(mu) = false;  // no more timers
  std::shared_ptr<runtime::Timer> timer GUARDED_BY(mu);
  runtime::Duration period GUARDED_BY(mu){};
  uint64_t generation GUARDED_BY(mu) = 0;  // of the ticker armed last

  void Change() {
    base::MutexLock l(mu);
    ++changes;
    cv.SignalAll();
  }
  void Received() {
    base::MutexLock l(mu);
    ++received;
    cv.SignalAll();
  }
  void Done() {
    base::MutexLock l(mu);
    done = true;
    cv.SignalAll();
  }
  void BoardClosed() {
    base::MutexLock l(mu);
    board_closed = true;
    // A tick, so the loop sets its period again at once.
    ++ticks;
    cv.SignalAll();
  }
  void Stop() {
    base::MutexLock l(mu);
    stopped = true;
    if (timer) timer->Stop();
    timer.reset();
  }
};

// A ticker: each firing posts a tick and arms the next one, at the period
// last set. A firing of a ticker since replaced (its period changed while
// it fired) neither ticks nor re-arms, so one chain of timers runs at most.
void ArmLocked(const std::shared_ptr<Wake>& w, runtime::Clock& clock) REQUIRES(w->mu) {
  if (w->stopped) return;
  std::weak_ptr<Wake> weak = w;
  const uint64_t armed = ++w->generation;
  w->timer = clock.AfterFunc(w->period, [weak, &clock, armed] {
    auto w = weak.lock();
    if (!w) return;
    base::MutexLock l(w->mu);
    if (w->generation != armed) return;
    ++w->ticks;
    w->cv.SignalAll();
    ArmLocked(w, clock);
  });
}

// Starts the ticker anew when its period changes; the next tick is then a
// whole new period away, so a tick of the old period that fired while the
// loop was busy is dropped with it.
void SetPeriod(const std::shared_ptr<Wake>& w, runtime::Clock& clock, runtime::Duration d) {
  base::MutexLock l(w->mu);
  if (w->period == d) return;
  w->period = d;
  w->ticks = 0;
  if (w->timer) w->timer->Stop();
  w->timer.reset();
  ArmLocked(w, clock);
}

}  // namespace

void Clipboard::Run(const Ctx& ctx) {
  auto wake = std::make_shared<Wake>();
  auto on_done = ctx.OnDone([wake] { wake->Done(); });
  struct StopTimer {
    std::shared_ptr<Wake> w;
    ~StopTimer() { w->Stop(); }
  } stop_timer{wake};

  SetPeriod(wake, clock_, poll_);
  if (!Ready()) {
    base::MutexLock l(wake->mu);
    while (!wake->done && wake->ticks == 0) wake->cv.Wait(wake->mu);
    if (wake->done) return;
    wake->ticks = 0;
  }
  Initialize(ctx);
  auto* cb = dynamic_cast<ChangesBoard*>(board_);
  auto* re = dynamic_cast<ReceivedChangesEngine*>(e_);
  if (cb != nullptr) {
    std::weak_ptr<Wake> weak = wake;
    cb->ClipboardChanges(
        ctx,
        [weak] {
          if (auto w = weak.lock()) w->Change();
        },
        [weak] {
          if (auto w = weak.lock()) w->BoardClosed();
        });
  }
  if (re != nullptr) {
    std::weak_ptr<Wake> weak = wake;
    re->ReceivedChanges(ctx, [weak] {
      if (auto w = weak.lock()) w->Received();
    });
  }
  struct ReleaseHeld {
    Clipboard* c;
    ~ReleaseHeld() {
      base::MutexLock l(c->mu_);
      c->releaseHeld();
    }
  } release_held{this};

  for (;;) {
    bool timer_tick = false;
    bool admitted = false;
    bool signalled = false;
    {
      base::MutexLock l(wake->mu);
      while (!wake->done && wake->ticks == 0 && wake->changes == 0 && wake->received == 0) {
        wake->cv.Wait(wake->mu);
      }
      if (wake->done) return;
      signalled = cb != nullptr && re != nullptr && !wake->board_closed;
      if (wake->received > 0) {
        // Admissions that piled up are one attempt: it looks at the
        // newest entry anyway.
        wake->received = 0;
        admitted = true;
      } else if (wake->changes > 0) {
        --wake->changes;
      } else {
        // Ticks that piled up while a tick ran count as one.
        wake->ticks = 0;
        timer_tick = true;
      }
    }
    bool quiet = false;
    {
      base::MutexLock l(mu_);
      // The automatic apply observes the clipboard itself before it writes.
      if (admitted) {
        tryApply(ctx);
      } else {
        if (timer_tick) tryApply(ctx);
        tickLocked(ctx);
      }
      quiet = quietLocked(signalled);
    }
    SetPeriod(wake, clock_, quiet ? quiet_poll_ : poll_);
  }
}

bool Clipboard::quietLocked(bool signalled) const {
  // An observation to start again, a write to verify or an entry to look
  // at again is retried on the next ordinary tick.
  return signalled && initialized_ && !epoch_.empty() && !uncertain_write_ && !apply_waiting_;
}

void Clipboard::tickLocked(const Ctx& ctx) {
  auto* gen_board = dynamic_cast<GenerationBoard*>(board_);
  std::string gen;
  if (gen_board != nullptr && !uncertain_write_) {
    gen = gen_board->ClipboardGeneration();
    if (!gen.empty() && (gen == failed_copy_id_ || (!epoch_.empty() && gen == seen_copy_id_))) return;
  }
  auto read = ReadForCapture(*board_);
  if (!read) {
    if (IsImageCapture(read.error())) {
      if (!gen.empty() && gen_board->ClipboardGeneration() == gen) failed_copy_id_ = gen;
      fail(fmt::format("cannot capture clipboard image: {}", AsCode(read.error())));
    }
    return;
  }
  struct ReleaseImages {
    const clip::Snapshot& s;
    ~ReleaseImages() { s.ReleaseOriginalImages(); }
  } release_images{read->snapshot};
  if (!read->marker.empty()) {
    observeCaptureBlock(ctx, read->snapshot.copy_id, read->marker);
    return;
  }
  observeSnapshotLocked(ctx, read->snapshot);
  // After the observation, whose success clears the last failure: a part
  // left out beside the rest is a failure of its own, told like a whole
  // refusal (logged once, shown in the daemon status).
  for (const LeftOut& l : read->left_out) {
    fail(fmt::format("left {} out of the clipboard copy: {}", LoggableFormat(l.format), l.code));
  }
}

void Clipboard::reconcileFiles(const Ctx& ctx, const clip::Snapshot& s) {
  std::vector<std::string> paths;
  paths.reserve(s.files.size());
  for (const clip::File& f : s.files) paths.push_back(f.path);
  (void)e_->ReconcileClipboardFiles(ctx, paths);
}

void Clipboard::observeSnapshotLocked(const Ctx& ctx, clip::Snapshot s) {
  reconcileFiles(ctx, s);
  if (!held_.empty() && !SameHeldPaths(held_paths_, s)) {
    releaseHeld();
    held_paths_.clear();
  }
  blocked_copy_id_.clear();
  const std::string c = copyIDOf(s);
  if (uncertain_write_ && !uncertain_write_->empty() && !c.empty() && *uncertain_write_ != c) {
    uncertain_write_.reset();
  }
  const bool pending = uncertain_write_.has_value();

  if (epoch_.empty()) {
    const clip::Snapshot base = pending ? clip::Snapshot{} : s;
    if (auto st = rebase(ctx, "", false, base); !st) {
      if (HasImagePart(base)) failed_copy_id_ = base.copy_id;
      fail(fmt::format("cannot start observing the clipboard: {}", AsCode(st.error())));
      return;
    }
    succeeded();
    if (!pending) return;
  }

  const std::string h = s.ObservationHash();
  const bool changed = h != seen_;
  const bool copy_changed = !s.copy_id.empty() && s.copy_id != seen_copy_id_;
  if (!changed && !copy_changed && !pending) return;

  if (copy_changed && !pending && s.files.size() == 1 && !s.files[0].directory) {
    auto* fb = dynamic_cast<FileImageBoard*>(board_);
    auto* fe = dynamic_cast<FileImageEngine*>(e_);
    if (fb != nullptr && fe != nullptr) {
      if (auto want = fe->WantsClipboardFileImage(ctx); want && *want) s.file_image_png = fb->ReadFileImage(s.copy_id);
    }
  }
  if (!changed && c.empty() && s.file_image_png.empty() && !pending) {
    // The same content copied again: nothing to report.
    seen_copy_id_ = s.copy_id;
    return;
  }

  auto lease = importSnap(ctx, s);
  if (!lease) {
    if (HasImagePart(s)) failed_copy_id_ = s.copy_id;
    fail(fmt::format("cannot read the clipboard into the engine: {}", AsCode(lease.error())));
    return;
  }
  struct Release {
    Clipboard* c;
    std::string lease;
    ~Release() { c->release(lease); }
  } release_lease{this, *lease};

  ++seq_;
  engine::Observation obs;
  obs.epoch = epoch_;
  obs.sequence = seq_;
  obs.mode = std::string(engine::kObserveChange);
  obs.lease_id = *lease;
  obs.copy_id = c;
  obs.local_only = pending;
  auto res = e_->ObserveClipboard(ctx, obs);
  if (!res) {
    if (EndsEpoch(res.error())) {
      epoch_.clear();
    } else {
      fail(fmt::format("observing the clipboard failed: {}", AsCode(res.error())));
    }
    return;
  }
  seen_ = h;
  seen_copy_id_ = s.copy_id;
  failed_copy_id_.clear();
  uncertain_write_.reset();
  succeeded();
  if (res->disposition == engine::kDispSubmitted) emit("sent", "", Describe(s));
}

void Clipboard::observeCaptureBlock(const Ctx& ctx, const std::string& copy_id, const std::string& marker) {
  if (!epoch_.empty()) {
    if (copy_id == blocked_copy_id_) return;
    ++seq_;
    engine::Observation obs;
    obs.epoch = epoch_;
    obs.sequence = seq_;
    obs.mode = std::string(engine::kObserveChange);
    auto res = e_->ObserveClipboard(ctx, obs);
    if (!res) {
      if (EndsEpoch(res.error())) epoch_.clear();
      return;
    }
    seen_.clear();
    seen_copy_id_ = copy_id;
    blocked_copy_id_ = copy_id;
    if (auto* cb = dynamic_cast<CaptureBlockEngine*>(e_)) {
      api::CaptureBlockReport report;
      report.os_marker = marker;
      (void)cb->RecordCaptureBlock(ctx, report);
    }
    return;
  }
  clip::Snapshot only;
  only.copy_id = copy_id;
  if (auto st = rebase(ctx, "", true, only); !st) {
    epoch_.clear();
    fail(fmt::format("cannot start observing the clipboard: {}", AsCode(st.error())));
    return;
  }
  blocked_copy_id_ = copy_id;
}

Status Clipboard::rebase(const Ctx& ctx, std::string lease, bool skip_import, const clip::Snapshot& s) {
  std::string imported;
  if (!skip_import) {
    auto l = importSnap(ctx, s);
    if (!l) return Fail(l.error());
    imported = *l;
    lease = *l;
  }
  auto st = rebaseWith(ctx, lease, [&](const engine::Observation& o) { return e_->ObserveClipboard(ctx, o); }, s);
  release(imported);
  return st;
}

Status Clipboard::rebaseWith(
    const Ctx&, const std::string& lease,
    const std::function<Result<engine::ObservationResult>(const engine::Observation&)>& observe,
    const clip::Snapshot& s) {
  std::string e = "e-" + RandomBase32(16);
  engine::Observation obs;
  obs.epoch = e;
  obs.sequence = 1;
  obs.mode = std::string(engine::kObserveBaseline);
  obs.lease_id = lease;
  obs.copy_id = copyIDOf(s);
  auto res = observe(obs);
  if (!res) {
    epoch_.clear();
    return Fail(res.error());
  }
  epoch_ = e;
  seq_ = 1;
  seen_ = s.ObservationHash();
  seen_copy_id_ = s.copy_id;
  failed_copy_id_.clear();
  blocked_copy_id_.clear();
  return Ok();
}

Result<std::string> Clipboard::importSnap(const Ctx& ctx, const clip::Snapshot& s) {
  const bool image = HasImagePart(s);
  if (!o_.stage) return Fail(engine::NewErr(engine::kUnsupported, "clipboard import is not installed"));
  auto staged = o_.stage(s);
  if (!staged) {
    if (image) return Fail(staged.error());
    return std::string();
  }
  auto h = e_->ImportContent(ctx, *staged->input);
  staged->keep.reset();
  if (h) return h->LeaseID;
  if (image) return Fail(h.error());
  const Error* c = h.error().FindCoded();
  if (c != nullptr && (c->code() == engine::kUnsupported || c->code() == engine::kLimitExceeded ||
                       c->code() == engine::kSourceChanged || c->code() == engine::kInvalidArgument)) {
    // An empty clipboard is refused as "invalid_argument": worth a log
    // line, but not a failure to show the user.
    fail(fmt::format("not syncing the clipboard: {}", c->code()), c->code() != engine::kInvalidArgument);
    return std::string();
  }
  return Fail(h.error());
}

}  // namespace kivo::clipboardintegration
