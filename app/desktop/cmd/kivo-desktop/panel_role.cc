#include "app/desktop/cmd/kivo-desktop/panel_role.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/quickpanel/controller.h"
#include "app/desktop/internal/quickpanel/service_clipboard.h"
#include "app/desktop/internal/quickpanelreport/reporter.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/mutex.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/manager.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
namespace qp = quickpanel;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 420, kHeight = 360;
constexpr size_t kRows = 9;

// The role's platform with the capture taken over: the target is the one
// the triggering process captured and handed over with the activation.
class HandedTarget final : public qp::Platform {
 public:
  explicit HandedTarget(std::unique_ptr<qp::Platform> inner) : inner_(std::move(inner)) {}
  void Hand(const PanelActivation& a) { handed_ = a; }
  Status Activate(const qp::Target& t) override { return inner_->Activate(t); }
  Result<qp::Target> Capture() override {
    if (!handed_.error.empty()) return Fail(*qp::ErrorOfFailure(handed_.error));
    return handed_.target;
  }
  Status Check(const qp::Target& t) override { return inner_->Check(t); }
  bool OwnsForeground() override { return inner_->OwnsForeground(); }
  Status Paste(const qp::Target& t) override { return inner_->Paste(t); }
  Result<bool> Ready(const qp::Target& t) override { return inner_->Ready(t); }
  qp::Platform* inner() { return inner_.get(); }

 private:
  std::unique_ptr<qp::Platform> inner_;
  PanelActivation handed_;
};

// Short background work (sends to the helper, history reads); each
// errand's thread is joined once it has finished, at the next errand, and
// all of them when the role ends.
class Errands {
 public:
  ~Errands() { Join(); }
  void Run(std::function<void()> fn) {
    base::MutexLock l(mu_);
    std::erase_if(running_, [](Errand& e) {
      if (!e.done->load()) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  void Join() {
    std::vector<Errand> all;
    {
      base::MutexLock l(mu_);
      all.swap(running_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Errand {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex mu_;
  std::vector<Errand> running_ GUARDED_BY(mu_);
};

struct Row {
  std::string id, label;
};

// The panel: its window, its session's controller and the stand-in view.
// UI thread only.
class Panel {
 public:
  Panel(const RoleContext& rc, api::Client* client, qp::ClipboardApplier* applier, std::string language,
        std::function<void(const observability::QuickPanelSample&)> telemetry, Errands* errands)
      : rc_(rc),
        client_(client),
        applier_(applier),
        language_(std::move(language)),
        telemetry_(std::move(telemetry)),
        errands_(errands),
        platform_(qp::NewNative()),
        win_("Kivo", kWidth, kHeight, [this](ui::Ui& ui) { View(ui); }) {
    uigtk::MakeOverlay(win_.gtk_window());
    win_.Realize();
  }
  ~Panel() {
    controller_.reset();
    if (auto* c = qp::As<qp::Closer>(platform_.inner())) c->Close();
  }

  bool visible() const { return visible_; }
  bool focused() const { return gtk_window_is_active(win_.gtk_window()); }

  void Open(const PanelActivation& a) {
    platform_.Hand(a);
    favorites_ = a.favorites;
    qp::Options o;
    o.Client = client_;
    o.Clipboard = applier_;
    o.Platform = &platform_;
    o.Dispatch = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
    o.Visible = [this](bool v) { SetVisible(v); };
    o.Changed = [this] { win_.RequestRedraw(); };
    o.Telemetry = telemetry_;
    controller_ = std::make_unique<qp::Controller>(o);
    controller_->Open();
    rows_.clear();
    selected_ = 0;
    Load();
    Place();
    SetVisible(true);
  }
  void Focus() {
    if (visible_) uigtk::SetTakesKeyboard(win_.gtk_window(), true);
  }
  void Favorites() {
    favorites_ = true;
    Load();
    Focus();
  }
  void Hide() {
    if (controller_) controller_->Dismiss(false);
    SetVisible(false);
  }

 private:
  void SetVisible(bool v) {
    if (v == visible_) return;
    visible_ = v;
    if (v) {
      win_.Show();
      uigtk::SetTakesKeyboard(win_.gtk_window(), true);
    } else {
      // The keyboard goes back before the paste: never taken on a map again.
      uigtk::SetTakesKeyboard(win_.gtk_window(), false);
      gtk_widget_hide(GTK_WIDGET(win_.gtk_window()));
    }
    std::string profile = rc_.profile;
    errands_->Run([profile, v] {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 1s);
      (void)dp::Call(ctx, profile, dp::kRoleHelper, "panel-visibility", json{{"visible", v}});
      cancel();
    });
  }

  // Beside the pointer, inside its monitor's work area.
  void Place() {
    GdkDisplay* d = gdk_display_get_default();
    std::vector<qp::Display> displays;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g, w;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      displays.push_back({i, {g.x, g.y, g.width, g.height}, {w.x, w.y, w.width, w.height},
                          static_cast<double>(gdk_monitor_get_scale_factor(m)), gdk_monitor_is_primary(m) != 0});
    }
    qp::PlacementAnchor anchor;
    if (auto* pr = qp::As<qp::PositionResolver>(platform_.inner())) anchor = pr->CapturePlacement("cursor", {}).first;
    if (auto at = qp::ResolvePlacement("cursor", kWidth, kHeight, displays, anchor)) {
      gtk_window_move(win_.gtk_window(), at->x, at->y);
    }
  }

  // The newest items, read on a worker; the answer is dropped when a newer
  // load has started.
  void Load() {
    uint64_t gen = ++load_gen_;
    loading_ = true;
    api::Client* client = client_;
    bool favorites = favorites_;
    auto alive = alive_;
    errands_->Run([client, favorites, gen, alive] {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 5s);
      auto page = client->ListHistory(ctx, "", favorites ? "favorite" : "");
      cancel();
      std::vector<Row> rows;
      std::string err;
      if (page) {
        for (const auto& it : page->items) {
          if (rows.size() == kRows) break;
          std::string label = it.kind;
          if (!it.device_name.empty()) label += " · " + it.device_name;
          rows.push_back({it.id, label});
        }
      } else {
        err = page.error().Text();
      }
      std::weak_ptr<Panel*> weak = alive;
      PostToUi([weak, gen, rows = std::move(rows), err] {
        auto p = weak.lock();
        if (!p || *p == nullptr || (*p)->load_gen_ != gen) return;
        (*p)->rows_ = rows;
        (*p)->load_error_ = err;
        (*p)->loading_ = false;
        (*p)->selected_ = 0;
        (*p)->win_.RequestRedraw();
      });
    });
  }

  std::string T(const char* text) const { return std::string(i18n::Translate(language_, text)); }

  void View(ui::Ui& ui) {
    ui::Style root;
    root.width = kWidth;
    root.height = kHeight;
    root.padding = ui::Edges::All(12);
    root.gap = 4;
    root.background = ui::Color::Rgba(250, 250, 250);
    ui.Open(ui::Kind::Box, root);
    ui::TextStyle title;
    title.size = 15;
    title.weight = 600;
    ui.Text(T(favorites_ ? "收藏" : "快捷面板"), title);
    ui::TextStyle body;
    if (controller_ && !controller_->Message().empty()) {
      ui::TextStyle note = body;
      note.color = ui::Color::Rgba(176, 60, 40);
      ui.Text(T(controller_->Message().c_str()), note);
    }
    if (loading_) ui.Text(T("正在载入…"), body);
    else if (!load_error_.empty()) ui.Text(T("无法读取历史记录。"), body);
    else if (rows_.empty()) ui.Text(T("没有记录。"), body);
    for (size_t i = 0; i < rows_.size(); ++i) {
      ui::Style row;
      row.padding = ui::Edges::All(6);
      row.background = i == selected_ ? ui::Color::Rgba(214, 228, 250) : ui::Color::Rgba(250, 250, 250, 0);
      ui.Key(rows_[i].id);
      auto r = ui.Open(ui::Kind::Box, row);
      ui.Text(rows_[i].label, body);
      ui.Close();
      if (r.clicked) {
        selected_ = i;
        Paste();
      }
    }
    ui.Close();
    if (ui.Shortcut("ArrowDown") && selected_ + 1 < rows_.size()) ++selected_;
    if (ui.Shortcut("ArrowUp") && selected_ > 0) --selected_;
    if (ui.Shortcut("Enter")) Paste();
    if (ui.Shortcut("Escape") && controller_) controller_->Dismiss(true);
  }

  void Paste() {
    if (!controller_ || selected_ >= rows_.size()) return;
    (void)controller_->Start(rows_[selected_].id, false, controller_->CanPaste(), false, false);
  }

  const RoleContext& rc_;
  api::Client* client_;
  qp::ClipboardApplier* applier_;
  std::string language_;
  std::function<void(const observability::QuickPanelSample&)> telemetry_;
  Errands* errands_;
  HandedTarget platform_;
  std::unique_ptr<qp::Controller> controller_;
  uigtk::Window win_;
  bool visible_ = false;
  bool favorites_ = false;
  bool loading_ = false;
  std::string load_error_;
  std::vector<Row> rows_;
  size_t selected_ = 0;
  uint64_t load_gen_ = 0;

 public:
  // Cleared when the panel goes, for answers that arrive later.
  std::shared_ptr<Panel*> alive_ = std::make_shared<Panel*>(this);
};

// Commands wait here until the panel exists.
class Gate {
 public:
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  Status Wait(const runtime::Context& ctx) {
    base::MutexLock l(mu_);
    while (!open_) {
      if (auto e = ctx.Err()) return Fail(*e);
      cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + 20ms);
    }
    return Ok();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace

Status RunPanel(const RoleContext& rc, int* argc, char*** argv) {
  if (!uigtk::Init(argc, argv)) return Fail(Error::New("cannot open a display"));
  Gate gate;
  // The panel, for the UI thread's work posted by the handler; null until
  // it exists and again once the loop has ended.
  auto panel = std::make_shared<Panel*>(nullptr);
  dp::Handler handler = [&gate, panel](const runtime::Context& ctx, const std::string& command,
                                       const json& payload) -> Result<dp::HandlerReply> {
    if (Status s = gate.Wait(ctx); !s) return Fail(s.error());
    if (command == "activate") {
      auto a = DecodeActivation(payload);
      if (!a) return Fail(a.error());
      PostToUi([panel, a = *a] {
        Panel* p = *panel;
        if (!p) return;
        if (p->visible()) {
          if (a.action == "toggle") p->Hide();
          else if (a.action == "favorites") p->Favorites();
          else p->Focus();
          return;
        }
        p->Open(a);
      });
      return dp::HandlerReply{};
    }
    if (command == "close" || command == "focus" || command == "favorites") {
      PostToUi([panel, command] {
        Panel* p = *panel;
        if (!p) return;
        if (command == "close") p->Hide();
        else if (command == "focus") p->Focus();
        else p->Favorites();
      });
      return dp::HandlerReply{};
    }
    if (command == "status") {
      auto st = std::make_shared<std::array<std::atomic<bool>, 3>>();
      bool ran = RunOnUi(ctx, [panel, st] {
        Panel* p = *panel;
        (*st)[0] = p != nullptr;
        (*st)[1] = p && p->visible();
        (*st)[2] = p && p->focused();
      });
      if (!ran) return Fail(ctx.Err().value_or(Error::New("quick panel: no answer")));
      nlohmann::ordered_json j;
      j["ready"] = (*st)[0].load();
      j["visible"] = (*st)[1].load();
      j["focused"] = (*st)[2].load();
      return dp::HandlerReply{j, nullptr};
    }
    if (command == "quit") {
      return dp::ReplyAfter(std::nullopt, [] {
        g_idle_add(+[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }, nullptr);
      });
    }
    return Fail(Error::New("unknown panel command"));
  };
  auto owner = dp::Acquire(runtime::Context::Background(), rc.profile, dp::kRoleQuickPanel, handler);
  if (!owner) {
    // Another quick-panel process serves already.
    if (owner.error().Is(dp::kErrAlreadyRunning)) return Ok();
    return Fail(owner.error());
  }
  std::optional<localconfig::Config> cfg;
  if (auto m = localconfig::Manager::Open(rc.config_path, localconfig::ManagerOptions{}); m) cfg = (*m)->Current();
  ConfigureNativeRole(rc.profile, cfg ? cfg->desktop.color_mode : "system");
  auto resources = NewRoleReporter(runtime::Context::Background(), rc, "quick_panel", resourcereport::kBackground, cfg);
  api::Client client(rc.socket);
  bool telemetry = cfg && cfg->telemetry.enabled && cfg->telemetry.metrics.enabled;
  quickpanelreport::Reporter reporter(runtime::Context::Background(), quickpanelreport::ClientSend(client), telemetry);
  // The in-process fallback writer is not here yet: a session where the
  // service cannot hold the clipboard reports the clipboard changed.
  qp::ServiceClipboard applier(&client, nullptr, [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); });
  Errands errands;
  std::string language = cfg && !cfg->desktop.language.empty() ? cfg->desktop.language : "zh-CN";
  {
    Panel p(rc, &client, &applier, language,
            [&reporter](const observability::QuickPanelSample& s) { reporter.Submit(s); }, &errands);
    *panel = &p;
    gate.Open();
    gtk_main();
    *panel = nullptr;
    *p.alive_ = nullptr;
    if (p.visible()) {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 300ms);
      (void)dp::Call(ctx, rc.profile, dp::kRoleHelper, "panel-visibility", json{{"visible", false}});
      cancel();
    }
  }
  errands.Join();
  reporter.Close();
  resourcereport::Close(resources.get());
  return (*owner)->Close();
}

}  // namespace kivo::desktop
