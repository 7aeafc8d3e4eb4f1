#include "app/desktop/internal/cue/window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/desktop/internal/cue/controller.h"
#include "app/desktop/internal/cue/look.h"
#include "app/desktop/internal/cue/open_effect.h"
#include "app/desktop/internal/cue/pill_view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/uigtk/main_loop.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/localapi/client.h"
#include "internal/runtime/errands.h"

namespace kivo::cue {

using namespace std::chrono_literals;
using runtime::Context;

// ---- ShownReply, SignalQueue ----

void ShownReply::Put(const std::string& cue_id) {
  base::MutexLock l(mu_);
  if (value_) return;
  value_ = cue_id;
  cv_.SignalAll();
}

std::optional<std::string> ShownReply::Wait(const Context& ctx) {
  base::MutexLock l(mu_);
  while (!value_) {
    if (ctx.Done()) return std::nullopt;
    cv_.WaitFor(mu_, 10ms);
  }
  return value_;
}

Status SignalQueue::Push(const Context& ctx, Signal s) {
  Status st = WakeQueue::Push(ctx, std::move(s));
  if (!st && st.error().Is(runtime::kQueueClosed)) return Fail(Error::New("cue window closed"));
  return st;
}

// ---- RunWindow ----

namespace {

std::string newRequestID() { return "cue-" + encoding::HexEncode(cryptoutil::RandomBytes(12)); }

void logFailure(const char* what, const Error& e) {
  std::fprintf(stderr, "cue: %s failed: %s\n", what, e.Text().c_str());
}

// The run loop's tick, and a paced band's frame interval.
constexpr int kTickMs = 16;

class CueApp {
 public:
  explicit CueApp(WindowOptions o)
      : o_(std::move(o)),
        ctrl_(ControllerOptions{.duration_ms = o_.desktop.cue.duration_ms,
                                .shortcut = o_.desktop.cue.shortcut,
                                .on_keep_alive = [this](const std::string& id) { keepAlive(id); }}) {
    auto [ctx, cancel] = Context::WithCancel(o_.context);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  Status Run() {
    // The language comes first: the initial slot's action titles are
    // translated as it is offered, and a pill drawn in the source texts
    // would also load the CJK fonts for nothing.
    ctrl_.SetLanguage(language());
    if (o_.receive) {
      ctrl_.UpdateReceive({}, *o_.receive);
      setActiveReceive(o_.receive->Phase == ReceivePhaseActive ? o_.receive->OperationID : "");
    }
    if (o_.slot) {
      ctrl_.Update(*o_.slot);
      setCurrent(o_.slot->cue_id);
    }
    dark_ = o_.desktop.color_mode == "dark";
    tasks_.Run([this] { loadPeers(); });
    ready();
    if (!quitting_) {
      loop_ = std::thread([this] { runLoop(); });
      events_ = std::thread([this] { followEvents(); });
      gtk_main();
    }
    // On the way out: nothing visible any more, every task joined.
    withdraw();
    if (refresh_) refresh_->Put("");
    cancel_();
    if (loop_.joinable()) loop_.join();
    if (events_.joinable()) events_.join();
    tasks_.Join();
    // Work posted meanwhile finds the app gone.
    *alive_ = nullptr;
    win_.reset();
    return Ok();
  }

 private:
  // ---- UI thread ----
  std::string language() const {
    std::vector<std::string> preferred;
    for (const char* const* l = g_get_language_names(); l && *l; ++l) preferred.emplace_back(*l);
    return i18n::ResolveLanguage(o_.desktop.language, preferred);
  }

  void ready() {
    if (ctx_.Done() || ctrl_.advance().expired) {
      quitting_ = true;
      return;
    }
    win_ = std::make_unique<PillWindow>([this](ui::Ui& ui) { view(ui); });
    if (o_.on_window) o_.on_window(win_->window().gtk_window());
    win_->Place(EstimatePillWidth(ctrl_.Snapshot()) + 2 * kStageSide);
    win_->Show();
    animating_ = true;
  }

  void view(ui::Ui& ui) {
    PillCallbacks cb;
    cb.trigger = [this](const std::string& id, const std::string& key) { trigger(id, key); };
    cb.dismiss = [this](const std::string& id) { dismiss(id); };
    cb.cancel = [this](const std::string& id) { cancelReceive(id); };
    cb.hover = [this](bool h) { hover(h); };
    cb.layout = [this](const std::string& id, float x, float y, float w, float h) { onLayout(id, x, y, w, h); };
    scale_ = ui.scale();
    width_ = ui.width();
    const PillState s = ctrl_.Frame();
    RenderPill(ui, cb, s, dark_);
    // A running band changes the picture at nearly every tick: this
    // thread paces those frames itself, as a run-loop tick and a hop here
    // for each would cost as much again. The run loop takes over once it
    // stops.
    const bool paced = win_ && win_->visible() && TransferBandRuns(s, ui.scale(), ui.width());
    if (paced) ui.RequestFrameAfter(kTickMs);
    paced_ = paced;
  }

  void hover(bool h) {
    ctrl_.SetHovered(h);
    if (h == hovered_) return;
    hovered_ = h;
    if (o_.on_hover && !visible_id_.empty()) o_.on_hover(visible_id_, h);
  }

  void onLayout(const std::string& id, float x, float y, float w, float h) {
    if (!win_ || acting_ || !win_->visible() || ctx_.Done()) return;
    win_->SetPill(x, y, w, h);
    if (!id.empty() && id == current()) {
      if (id != visible_id_) report(id);
      if (refresh_) {
        refresh_->Put(id);
        refresh_.reset();
      }
    } else if (id.empty() && refresh_) {
      refresh_->Put("");
      refresh_.reset();
    }
  }

  void report(const std::string& id) {
    if (o_.on_hover && hovered_ && !visible_id_.empty()) o_.on_hover(visible_id_, false);
    visible_id_ = id;
    if (o_.on_visibility) o_.on_visibility(id);
  }

  void withdraw() {
    if (visible_id_.empty()) return;
    report("");
  }

  void resize() {
    if (win_) win_->Place(EstimatePillWidth(ctrl_.Snapshot()) + 2 * kStageSide);
  }

  void showPill() {
    resize();
    if (win_) {
      win_->Show();
      win_->window().RequestRedraw();
    }
    animating_ = true;
    // The run loop may sleep through a hidden spell; the ticks start now.
    o_.signals->Wake();
  }

  void presentSlot(const api::CueSlot& slot) {
    const PillState s = ctrl_.Snapshot();
    if (s.Slot || (!s.Slot && !s.Receive)) {
      withdraw();
      ctrl_.SetHovered(false);
      if (win_) win_->ClearPill();
    }
    setCurrent(slot.cue_id);
    ctrl_.Update(slot);
    showPill();
  }

  void presentReceive(const ReceiveSnapshot& r) {
    if (ctrl_.Snapshot().Slot && r.Phase == ReceivePhaseActive) {
      withdraw();
      setCurrent("");
    }
    ctrl_.UpdateReceive({}, r);
    setActiveReceive(r.Phase == ReceivePhaseActive ? r.OperationID : "");
    showPill();
  }

  void applySignalSlot(const Signal& sig, const api::CueSlot& slot) {
    if (sig.Context.Done() || slot.expires_at_ms <= runtime::SystemClock().NowMs()) {
      sig.Shown->Put("");
      return;
    }
    if (acting_) {
      if (slot.cue_id != current()) next_slot_ = slot;
      sig.Shown->Put("");
      return;
    }
    if (slot.cue_id == visible_id_) {
      sig.Shown->Put(visible_id_);
      return;
    }
    if (refresh_) refresh_->Put("");
    refresh_ = sig.Shown;
    if (slot.cue_id == current()) {
      if (win_) win_->window().RequestRedraw();
    } else {
      presentSlot(slot);
    }
  }

  void clearCue(const std::string& id) {
    if (next_slot_ && next_slot_->cue_id == id) next_slot_.reset();
    if (!acting_ && !id.empty() && id == current() && !ctrl_.Snapshot().Receive) quit();
  }

  void hide() {
    animating_ = false;
    ctrl_.SetHovered(false);
    hovered_ = false;
    withdraw();
    if (refresh_) {
      refresh_->Put("");
      refresh_.reset();
    }
    if (win_) win_->Hide();
  }

  void quit() {
    if (quitting_) return;
    quitting_ = true;
    hide();
    ctrl_.Close();
    gtk_main_quit();
  }

  // The failed look for 2 s, then the role goes (through the tick).
  void showFailure() {
    if (ctx_.Done() || quitting_) return;
    acting_ = false;
    next_slot_.reset();
    ctrl_.ShowActionFailure();
    showPill();
  }

  void beginAction(const std::string& id, std::function<std::optional<Error>()> work) {
    if (acting_ || id != visible_id_ || ctx_.Done()) return;
    acting_ = true;
    hide();
    auto alive = alive_;
    tasks_.Run([alive, work = std::move(work)] {
      std::optional<Error> err = work();
      uigtk::PostToMainLoop([alive, err] {
        if (!*alive) return;
        (*alive)->actionDone(err);
      });
    });
  }

  void actionDone(const std::optional<Error>& err) {
    if (ctx_.Done()) return;
    if (err) {
      showFailure();
      return;
    }
    acting_ = false;
    std::optional<api::CueSlot> next = std::move(next_slot_);
    next_slot_.reset();
    if (next && next->expires_at_ms > runtime::SystemClock().NowMs()) {
      presentSlot(*next);
    } else {
      quit();
    }
  }

  void trigger(const std::string& id, const std::string& key) {
    api::Client* client = o_.client;
    beginAction(id, [client, id, key]() -> std::optional<Error> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
      auto r = client->TriggerCue(ctx, id, key, newRequestID());
      cancel();
      if (!r) {
        logFailure("trigger", r.error());
        return r.error();
      }
      // The service ran nothing: the cue was gone by the time the press
      // reached it. The user pressed an action that did not happen.
      if (!r->triggered) {
        const Error gone = Error::New("no action ran: the cue is no longer offered");
        logFailure("trigger", gone);
        return gone;
      }
      if (r->result) {
        if (Status st = ExecuteActionOutput(&*r->result); !st) {
          logFailure("open effect", st.error());
          return st.error();
        }
      }
      return std::nullopt;
    });
  }

  void dismiss(const std::string& id) {
    if (id.empty()) {
      quit();
      return;
    }
    api::Client* client = o_.client;
    beginAction(id, [client, id]() -> std::optional<Error> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
      Status st = client->DismissCue(ctx, id);
      cancel();
      if (!st) {
        logFailure("dismiss", st.error());
        return st.error();
      }
      return std::nullopt;
    });
  }

  void cancelReceive(const std::string& op) {
    if (acting_ || ctx_.Done()) return;
    acting_ = true;
    setActiveReceive("");
    ctrl_.ClearReceive(op);
    hide();
    api::Client* client = o_.client;
    auto alive = alive_;
    tasks_.Run([client, op, alive] {
      std::optional<Error> err;
      if (!op.empty()) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
        if (Status st = client->DiscardReceive(ctx, op); !st) {
          logFailure("discard", st.error());
          err = st.error();
        }
        cancel();
      }
      uigtk::PostToMainLoop([alive, err] {
        if (*alive) (*alive)->actionDone(err);
      });
    });
  }

  // ---- any thread ----
  std::string current() {
    base::MutexLock l(mu_);
    return current_id_;
  }
  void setCurrent(const std::string& id) {
    base::MutexLock l(mu_);
    current_id_ = id;
  }
  std::string activeReceive() {
    base::MutexLock l(mu_);
    return active_receive_id_;
  }
  void setActiveReceive(const std::string& id) {
    base::MutexLock l(mu_);
    active_receive_id_ = id;
  }
  // Runs `fn` on the UI thread while the app lives.
  void ui(std::function<void(CueApp&)> fn) {
    auto alive = alive_;
    uigtk::PostToMainLoop([alive, fn = std::move(fn)] {
      if (*alive && !(*alive)->quitting_) fn(**alive);
    });
  }
  void wake(bool* flag) {
    {
      base::MutexLock l(mu_);
      *flag = true;
    }
    o_.signals->Wake();
  }
  void expire(const std::string& id) {
    {
      base::MutexLock l(mu_);
      expired_.push_back(id);
    }
    o_.signals->Wake();
  }

  void keepAlive(const std::string& id) {
    api::Client* client = o_.client;
    tasks_.Run([this, client, id] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
      auto r = client->KeepAliveCue(ctx, id);
      cancel();
      if (r && !r->slot) expire(id);
    });
  }

  void loadPeers() {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 1s);
    auto st = o_.client->DoWithStatus(ctx, "GET", "/v1/status", std::nullopt, true);
    cancel();
    if (!st) return;
    auto j = api::Json::parse(*st, nullptr, false);
    if (!j.is_object() || !j.contains("peers") || !j["peers"].is_array()) return;
    std::map<std::string, std::string> names;
    for (const auto& p : j["peers"]) {
      if (!p.is_object()) continue;
      auto str = [&](const char* k) {
        auto it = p.find(k);
        return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string name = str("name");
      if (name.empty()) name = str("user_name");
      if (name.empty()) name = str("reported_name");
      if (!name.empty()) names[str("id")] = name;
    }
    base::WriterLock l(peer_mu_);
    peers_ = std::move(names);
  }

  std::string peerName(const std::string& id) {
    {
      base::ReaderLock l(peer_mu_);
      auto it = peers_.find(id);
      if (it != peers_.end() && !it->second.empty()) return it->second;
    }
    loadPeers();
    base::ReaderLock l(peer_mu_);
    auto it = peers_.find(id);
    return it == peers_.end() ? std::string() : it->second;
  }

  // ---- run-loop task ----
  // Whether the run loop ticks at frame rate: for a morph, and for a
  // running transfer until the window paces its band's frames.
  bool fastTicks() { return ctrl_.NeedsFastTick() && !paced_; }

  // Sleeps until the next tick that does something (none while nothing is
  // shown, every third while only a countdown runs), the next poll of a
  // running transfer, a signal or a wake-up; never in short slices, so a
  // shown pill costs its frames and nothing more.
  void runLoop() {
    using Steady = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(kTickMs), kPoll = 150ms;
    // Operation events may come in bursts: their reads are one frame apart
    // at the closest.
    constexpr auto kOpsGap = 16ms;
    auto woken = ctx_.OnDone([q = o_.signals] { q->Wake(); });
    int ticks = 0;
    auto next_tick = Steady::now() + kTick;
    auto last_read = Steady::now();
    bool ops_due = false;
    while (!ctx_.Done()) {
      auto now = Steady::now();
      // How many ticks ahead the next one that does something lies, and
      // when it is due.
      int skip = 1;
      std::optional<Steady::time_point> tick_at;
      if (animating_) {
        if (!fastTicks()) skip = 3 - ticks % 3;
        tick_at = next_tick + (skip - 1) * kTick;
      }
      std::optional<Steady::time_point> read_at;
      if (ops_due) read_at = last_read + kOpsGap;
      if (!activeReceive().empty()) read_at = std::min(read_at.value_or(Steady::time_point::max()), last_read + kPoll);
      auto until = Steady::time_point::max();
      if (tick_at) until = *tick_at;
      if (read_at) until = std::min(until, *read_at);
      const auto wait = until == Steady::time_point::max() ? runtime::Duration(kPoll) : until - now;
      if (auto sig = o_.signals->Pop(std::max<runtime::Duration>(wait, runtime::Duration::zero()))) {
        if (sig->CueID.empty() && !sig->Clear) last_read = Steady::now();
        handleSignal(*sig);
      }
      if (o_.signals->closed()) break;
      bool cue = false, ops = false;
      std::vector<std::string> expired;
      {
        base::MutexLock l(mu_);
        std::swap(cue, cue_wake_);
        std::swap(ops, ops_wake_);
        expired.swap(expired_);
      }
      for (const auto& id : expired) ui([id](CueApp& a) { a.clearCue(id); });
      if (cue) reconcileCue();
      ops_due = ops_due || ops;
      now = Steady::now();
      const bool polled = !activeReceive().empty() && now - last_read >= kPoll;
      if ((ops_due && now - last_read >= kOpsGap) || polled) {
        ops_due = false;
        last_read = now;
        reconcileReceive();
      }
      now = Steady::now();
      if (tick_at && now >= *tick_at) {
        ticks += skip;
        // A late wake-up drops the ticks it slept through, as a ticker does.
        next_tick = *tick_at + kTick;
        if (next_tick <= now) next_tick = now + kTick;
        handleTick(ticks);
      } else if (!tick_at) {
        next_tick = now + kTick;
      }
    }
    uigtk::PostToMainLoop([alive = alive_] {
      if (*alive) (*alive)->quit();
    });
  }

  void handleTick(int n) {
    if (!animating_) return;
    if (!fastTicks() && n % 3 != 0) return;
    const auto r = ctrl_.advance();
    if (r.expired) {
      ui([](CueApp& a) {
        if (!a.acting_) a.quit();
      });
      return;
    }
    if (!r.changed) return;
    const PillState s = ctrl_.Snapshot();
    const bool morphing = s.Slot && s.PrevRecv && s.MorphT < 1;
    if (morphing || (s.Slot && s.Slot->cue_id != current())) {
      motion_key_.reset();
      std::string id = s.Slot ? s.Slot->cue_id : std::string();
      ui([id](CueApp& a) {
        if (!id.empty()) a.setCurrent(id);
        a.resize();
        if (a.win_) a.win_->window().RequestRedraw();
      });
    } else if (paced_) {
      // The window draws the band's frames on its own clock.
      motion_key_.reset();
    } else {
      // A countdown or a running transfer draws a new picture only when
      // its ring, badge, bar or wash moves a device pixel.
      if (auto key = MotionKey(s, scale_.load(), width_.load())) {
        if (key == motion_key_) return;
        motion_key_ = key;
      } else {
        motion_key_.reset();
      }
      ui([](CueApp& a) {
        if (a.win_) a.win_->window().RequestRedraw();
      });
    }
  }

  void handleSignal(Signal sig) {
    if (sig.Clear) {
      std::string id = sig.CueID;
      ui([id](CueApp& a) { a.clearCue(id); });
      return;
    }
    if (!sig.Shown) sig.Shown = std::make_shared<ShownReply>();
    if (sig.CueID.empty()) reconcileReceive();
    auto st = o_.client->Cue(sig.Context);
    if (st && st->slot && (sig.CueID.empty() || sig.CueID == st->slot->cue_id)) {
      api::CueSlot slot = *st->slot;
      auto alive = alive_;
      uigtk::PostToMainLoop([alive, sig, slot] {
        if (!*alive || (*alive)->quitting_) {
          sig.Shown->Put("");
          return;
        }
        (*alive)->applySignalSlot(sig, slot);
      });
      return;
    }
    sig.Shown->Put("");
  }

  void reconcileCue() {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 1s);
    auto st = o_.client->Cue(ctx);
    cancel();
    if (!st || !st->slot) return;
    api::CueSlot slot = *st->slot;
    ui([slot](CueApp& a) {
      if (a.acting_ || a.ctx_.Done()) return;
      if (slot.expires_at_ms > runtime::SystemClock().NowMs() && slot.cue_id != a.visible_id_) a.presentSlot(slot);
    });
  }

  void reconcileReceive() {
    const std::string active = activeReceive();
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 1s);
    auto ops = o_.client->Operations(ctx, api::OperationsFilter{});
    cancel();
    if (!ops) return;
    const api::Json* op = selectReceiveOperation(*ops, active);
    if (!op) {
      if (!active.empty()) {
        setActiveReceive("");
        wake(&cue_wake_);
      }
      return;
    }
    const api::Json& receive = (*op)["receive"];
    const std::string state = receive.is_object() && receive.contains("state") && receive["state"].is_string()
                                  ? receive["state"].get<std::string>()
                                  : std::string();
    const std::string id = (*op).contains("id") && (*op)["id"].is_string() ? (*op)["id"].get<std::string>() : "";
    if (state == "discarded") {
      setActiveReceive("");
      ui([id](CueApp& a) {
        a.ctrl_.ClearReceive(id);
        if (!a.ctrl_.Snapshot().Slot && !a.acting_) a.quit();
      });
      return;
    }
    std::string peer;
    if (receive.is_object() && receive.contains("peer_id") && receive["peer_id"].is_string()) {
      peer = peerName(receive["peer_id"].get<std::string>());
    }
    auto snap = ReceiveSnapshotFromOperation(peer, *op);
    if (!snap) return;
    if (snap->Phase == ReceivePhaseDone) wake(&cue_wake_);
    ReceiveSnapshot r = *snap;
    ui([r](CueApp& a) {
      if (a.acting_ || a.ctx_.Done()) return;
      a.presentReceive(r);
    });
  }

  // ---- event-stream task ----
  void followEvents() {
    while (!ctx_.Done()) {
      (void)o_.client->Events(ctx_, [this](const api::Event& e) {
        if (e.kind == "operations") {
          wake(&ops_wake_);
        } else if (e.kind == "cue.updated") {
          wake(&cue_wake_);
        } else if (e.kind == "cue.cleared" && !e.info.empty()) {
          expire(e.info);
        }
      });
      ctx_.WaitFor(300ms);
    }
  }

  WindowOptions o_;
  Context ctx_ = Context::Background();
  runtime::CancelFunc cancel_;
  Controller ctrl_;
  // Short tasks (keep-alives, actions, peer names).
  runtime::Errands tasks_;
  std::thread loop_, events_;
  std::atomic<bool> animating_{false};
  // The window's device pixels to a logical one, as its last frame had it.
  std::atomic<double> scale_{1};
  // And its width (logical pixels), 0 before the first frame: the motion
  // key measures the transfer's motion by it, as the drawing does, rather
  // than shaping the pill's texts again at every tick.
  std::atomic<double> width_{0};
  // The last frame asked for the next one itself (TransferBandRuns): the
  // run loop neither ticks at frame rate nor asks for its frames.
  std::atomic<bool> paced_{false};
  // Run-loop task: the motion key (MotionKey) of the last redraw it asked for.
  std::optional<uint64_t> motion_key_;
  std::shared_ptr<CueApp*> alive_ = std::make_shared<CueApp*>(this);

  // UI thread.
  std::unique_ptr<PillWindow> win_;
  bool dark_ = false;
  bool acting_ = false;
  bool quitting_ = false;
  bool hovered_ = false;
  std::optional<api::CueSlot> next_slot_;
  std::shared_ptr<ShownReply> refresh_;
  std::string visible_id_;

  base::Mutex mu_;
  std::string current_id_ GUARDED_BY(mu_);
  std::string active_receive_id_ GUARDED_BY(mu_);
  bool cue_wake_ GUARDED_BY(mu_) = false;
  bool ops_wake_ GUARDED_BY(mu_) = false;
  std::vector<std::string> expired_ GUARDED_BY(mu_);

  base::SharedMutex peer_mu_;
  std::map<std::string, std::string> peers_ GUARDED_BY(peer_mu_);
};

}  // namespace

Status RunWindow(WindowOptions o) {
  if (!o.client || !o.signals) return Fail(Error::New("cue window needs a client and a signal queue"));
  CueApp app(std::move(o));
  return app.Run();
}

}  // namespace kivo::cue
