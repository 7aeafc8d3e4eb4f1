// The GTK host under an Xvfb of its own: the clipboard and drags between
// this program and others, the X11 stand-in for layer surfaces, and the
// tray's menu.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/pointer_shape.h"
#include "app/desktop/internal/uigtk/global_keys.h"
#include "app/desktop/internal/uigtk/layer_shell.h"
#include "app/desktop/internal/uigtk/menu_icon.h"
#include "app/desktop/internal/uigtk/monitor_area.h"
#include "app/desktop/internal/uigtk/portal_save.h"
#include "app/desktop/internal/uigtk/tray.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/displaytest/keymap_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/fsutil/test_dir.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace kivo::uigtk {
namespace {


class GtkHost : public ::testing::Test {
 protected:
  // One server for the program, stopped at its exit: GTK stays on the
  // display it first opened, so a suite run again (--gtest_repeat) on a
  // new server would lose GTK's connection and end the program early.
  static void SetUpTestSuite() {
    if (xvfb_) return;
    static std::unique_ptr<displaytest::Xvfb> server = std::make_unique<displaytest::Xvfb>();
    xvfb_ = server.get();
    if (xvfb_->ok()) {
      setenv("GDK_BACKEND", "x11", 1);
      // No accessibility bridge: it would reach for a session bus.
      setenv("NO_AT_BRIDGE", "1", 1);
      gtk_ok_ = Init(nullptr, nullptr);
    }
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->reason();
    if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the Xvfb display";
  }
  // Runs GTK's loop until `done` or 5 s.
  template <class Pred>
  static bool Pump(Pred done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_main_context_iteration(nullptr, FALSE);
      if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
  }
  // The clipboard's text as this process reads it ("" for none).
  static std::string ClipboardText() {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string got = t ? t : "";
    g_free(t);
    return got;
  }
  // Shows `w` and waits for its first frame on the screen.
  static bool ShowPresented(Window& w) {
    bool presented = false;
    w.OnFirstPresent([&](Window&) { presented = true; });
    w.Show();
    const bool ok = Pump([&] { return presented; });
    w.OnFirstPresent(nullptr);
    return ok;
  }
  // Asks `w` for a frame and runs GTK's loop one dispatch at a time until
  // its view was built once more (`built` counts the builds), not one
  // iteration more; false when it never was.
  static bool OneFrame(Window& w, const int& built) {
    const int before = built;
    w.RequestRedraw();
    for (int i = 0; i < 1000 && built == before; ++i) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return built > before;
  }
  static void Click(Window& w, float x, float y) {
    w.Inject({ui::InputEvent::Type::Down, x, y});
    w.Inject({ui::InputEvent::Type::Up, x, y});
  }

  static inline displaytest::Xvfb* xvfb_ = nullptr;
  static inline bool gtk_ok_ = false;
};

// A text field at (0, 0) 200 × 24; `copy` set makes the view write the
// clipboard once.
struct FieldView {
  bool secret = false;
  std::string value = "ab";
  std::string copy;
  void operator()(ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{});
    ui::Style f;
    f.width = 200;
    f.height = 24;
    ui.Key("field");
    ui::TextInputBase(ui, &value, f, false, false, 0);
    ui.Close();
    ui.Close();
    if (!copy.empty()) ui.WriteClipboard(std::exchange(copy, ""), secret);
  }
};

TEST_F(GtkHost, PastesWhatAnotherProgramOwnsAndWritesTheClipboard) {
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  FieldView view;
  Window w("paste", 240, 60, [&](ui::Ui& ui) { view(ui); });
  w.Show();
  ASSERT_TRUE(Pump([&] { return w.frames() > 0; }));
  Click(w, 10, 10);
  ASSERT_TRUE(Pump([&] { return w.ui().focused() != 0; }));

  std::unique_ptr<displaytest::XclipOwner> owner;
  displaytest::ReplaceOwner(owner, "别的程序\n的文字");
  // xclip needs a moment to take the selection.
  ASSERT_TRUE(Pump([&] { return ClipboardText() == "别的程序\n的文字"; }));
  ui::InputEvent paste{ui::InputEvent::Type::Key};
  paste.key = "v";
  paste.mods = ui::kCtrl;
  w.Inject(paste);
  EXPECT_TRUE(Pump([&] { return view.value == "ab别的程序 的文字"; })) << view.value;

  view.copy = "由视图写入";
  w.RequestRedraw();
  std::string got;
  EXPECT_TRUE(Pump([&] {
    got = ClipboardText();
    return got == "由视图写入";
  })) << got;
  // Another program reads what the view wrote; this process serves it
  // from its loop meanwhile.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t reader = displaytest::Spawn({"xclip", "-selection", "clipboard", "-o"}, -1, out[1]);
  close(out[1]);
  int status = 0;
  EXPECT_TRUE(Pump([&] { return waitpid(reader, &status, WNOHANG) == reader; }));
  std::string read_back;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(read_back, "由视图写入");
}

// A secret the view writes is offered with the password managers' mark
// beside its text, which other programs read as usual.
TEST_F(GtkHost, ASecretIsOfferedWithThePasswordManagersMark) {
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  FieldView view;
  Window w("secret", 240, 60, [&](ui::Ui& ui) { view(ui); });
  w.Show();
  ASSERT_TRUE(Pump([&] { return w.frames() > 0; }));
  view.copy = "kivo_token_1";
  view.secret = true;
  w.RequestRedraw();
  ASSERT_TRUE(Pump([&] { return ClipboardText() == "kivo_token_1"; }));
  // xclip reads while this process serves the selection from its loop.
  auto read = [&](const std::string& target) {
    int out[2];
    if (pipe(out) != 0) return std::string("<no pipe>");
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    pid_t reader = displaytest::Spawn(argv, -1, out[1]);
    close(out[1]);
    int status = 0;
    Pump([&] { return waitpid(reader, &status, WNOHANG) == reader; });
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    return got;
  };
  EXPECT_NE(read("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(read("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(read(""), "kivo_token_1");
  // A plain write afterwards carries no mark.
  view.copy = "plain";
  view.secret = false;
  w.RequestRedraw();
  ASSERT_TRUE(Pump([&] { return ClipboardText() == "plain"; }));
  EXPECT_EQ(read("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
}

// A drop target 200 × 200 filling the window.
struct DropView {
  std::optional<ui::DropData> dropped;
  bool over = false;
  void operator()(ui::Ui& ui) {
    ui::Style s;
    s.width = s.height = 200;
    ui.Open(ui::Kind::Box, ui::Style{});
    ui.Key("zone");
    over = ui.Open(ui::Kind::Box, s).drag_over || over;
    if (auto d = ui.DropTarget()) dropped = d;
    ui.Close();
    ui.Close();
  }
};

TEST_F(GtkHost, TextDraggedFromAnotherWindowIsDroppedOnTheTarget) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ev, er, maj, min;
  if (!XTestQueryExtension(x, &ev, &er, &maj, &min)) GTEST_SKIP() << "the X server has no XTEST";
  DropView view;
  Window w("drop", 200, 200, [&](ui::Ui& ui) { view(ui); });
  w.Show();

  // The source: a small plain GTK window offering UTF-8 text, over the
  // target's lower right corner (the test's X screen is 64 × 64 and has no
  // window manager, so windows stay where they are put).
  GtkWidget* src = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(src), 20, 20);
  gtk_window_move(GTK_WINDOW(src), 40, 40);
  static const GtkTargetEntry kText[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0}};
  gtk_drag_source_set(src, GDK_BUTTON1_MASK, kText, 1, GDK_ACTION_COPY);
  g_signal_connect(src, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* d, guint, guint, gpointer) {
                     gtk_selection_data_set_text(d, "拖进来的文字", -1);
                   }),
                   nullptr);
  gtk_widget_show(src);
  ASSERT_TRUE(Pump([&] {
    if (w.frames() == 0 || !gtk_widget_get_mapped(src)) return false;
    int sx = 0, sy = 0;
    gdk_window_get_origin(gtk_widget_get_window(src), &sx, &sy);
    return sx == 40 && sy == 40;
  }));
  auto step = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    Pump([&] { return std::chrono::steady_clock::now() > until; });
  };
  step(50, 50);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  for (int p = 48; p >= 10; p -= 4) step(p, p);
  step(12, 10);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(Pump([&] { return view.dropped.has_value(); }));
  EXPECT_TRUE(view.over) << "the target saw the drag hover it";
  if (view.dropped) {
    EXPECT_EQ(view.dropped->text, "拖进来的文字");
  }
  gtk_widget_destroy(src);
}

// The pointer comes onto a window without moving: the window maps under a
// resting pointer, or its input region is taken away and given back under
// it (an overlay sets its region at each map and layout). Each time the
// element under the pointer is hovered without a motion over it.
TEST_F(GtkHost, APointerThatCameInWithoutMovingHoversTheElementUnderIt) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ev, er, maj, min;
  if (!XTestQueryExtension(x, &ev, &er, &maj, &min)) GTEST_SKIP() << "the X server has no XTEST";
  XTestFakeMotionEvent(x, -1, 20, 20, CurrentTime);
  XFlush(x);
  bool hovered = false;
  Window w("hover", 40, 40, [&](ui::Ui& ui) {
    ui::Style s;
    s.width = s.height = 40;
    ui.Open(ui::Kind::Box, ui::Style{});
    ui.Key("pill");
    hovered = ui.Open(ui::Kind::Box, s).hovered;
    ui.Close();
    ui.Close();
  });
  w.Show();
  // A frame keeps coming while the test waits: hover is read in the one
  // after the pointer's event.
  auto seen = [&](bool want) {
    return Pump([&] {
      w.RequestRedraw();
      return w.frames() > 1 && hovered == want;
    });
  };
  EXPECT_TRUE(seen(true)) << "mapped under the pointer";
  GdkWindow* gw = gtk_widget_get_window(w.widget());
  cairo_region_t* none = cairo_region_create();
  gdk_window_input_shape_combine_region(gw, none, 0, 0);
  cairo_region_destroy(none);
  gdk_display_flush(gdk_display_get_default());
  EXPECT_TRUE(seen(false)) << "its input region taken away";
  gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  gdk_display_flush(gdk_display_get_default());
  EXPECT_TRUE(seen(true)) << "its input region given back";
  // Leaving by a jump off the window still ends the hover.
  XTestFakeMotionEvent(x, -1, 60, 60, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(seen(false)) << "the pointer jumped off";
}

// A window closed right after its first frame was painted, before the
// main loop ran the call that reports that frame: the call finds no
// window (and reads none that is gone).
TEST_F(GtkHost, AWindowClosedBeforeItsFirstFrameWasReportedIsNotReported) {
  FieldView view;
  bool presented = false, painted = false, after = false;
  auto w = std::make_unique<Window>("closed", 240, 60, [&](ui::Ui& ui) { view(ui); });
  w->OnFirstPresent([&](Window&) { presented = true; });
  w->Show();
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(w->gtk_window()));
  ASSERT_NE(clock, nullptr);
  const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
                                            *static_cast<bool*>(p) = true;
                                          }),
                                          &painted);
  // One dispatch at a time: the report is queued while painting and runs
  // only once the loop is idle, after this one returns.
  ASSERT_TRUE(Pump([&] {
    if (painted) return true;
    g_main_context_iteration(nullptr, FALSE);
    return painted && w->frames() > 0;
  }));
  g_signal_handler_disconnect(clock, handler);
  ASSERT_FALSE(presented) << "reported within the paint";
  w.reset();
  // An idle call queued now runs after the report queued before it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &after, nullptr);
  ASSERT_TRUE(Pump([&] { return after; }));
  EXPECT_FALSE(presented);
}

// A server without panels or docks: the primary monitor is the whole
// screen, its work area too, at scale 1, as the monitor list has it.
TEST_F(GtkHost, ThePrimaryMonitorAreaIsTheWholeScreenOfAServerWithoutPanels) {
  const auto m = PrimaryMonitorArea();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bounds, (ScreenRect{0, 0, 64, 64}));
  EXPECT_EQ(m->work_area, m->bounds);
  EXPECT_EQ(m->scale, 1);
  GdkDisplay* d = gdk_display_get_default();
  ASSERT_EQ(gdk_display_get_n_monitors(d), 1);
  EXPECT_EQ(AreaOfMonitor(gdk_display_get_monitor(d, 0)).bounds, m->bounds);
}

TEST_F(GtkHost, OnX11ALayerWindowIsAnOrdinaryUndecoratedOne) {
  EXPECT_EQ(Window::DisplayKind(), "x11");
  EXPECT_FALSE(LayerShellAvailable());
  FieldView view;
  Window w("layer", 240, 60, [&](ui::Ui& ui) { view(ui); });
  LayerOptions o;
  o.top = true;
  w.SetLayer(o);
  w.Show();
  ASSERT_TRUE(Pump([&] { return w.frames() > 0; }));
  EXPECT_FALSE(w.is_layer_surface());
}

// The pointer shape a frame asks for stays on the window while the frames
// ask for it (one cursor, not one a frame); a frame that asks for nothing
// gives the default pointer back.
TEST_F(GtkHost, TheWindowShowsThePointerShapeItsLastFrameAskedFor) {
  std::string ask;
  Window w("pointer", 120, 80, [&](ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{});
    ui.Close();
    if (!ask.empty()) ui::AskPointerShape(ui, ask);
  });
  w.Show();
  ASSERT_TRUE(Pump([&] { return w.frames() > 0; }));
  GdkWindow* gw = gtk_widget_get_window(w.widget());
  auto frame = [&](std::string next) {
    ask = std::move(next);
    const uint64_t before = w.frames();
    w.RequestRedraw();
    EXPECT_TRUE(Pump([&] { return w.frames() > before; }));
    return gdk_window_get_cursor(gw);
  };
  EXPECT_EQ(gdk_window_get_cursor(gw), nullptr);
  GdkCursor* grab = frame("grab");
  ASSERT_NE(grab, nullptr) << "the display has a grab pointer";
  g_object_ref(grab);
  EXPECT_EQ(frame("grab"), grab);
  GdkCursor* grabbing = frame("grabbing");
  EXPECT_NE(grabbing, nullptr);
  EXPECT_NE(grabbing, grab);
  EXPECT_EQ(frame(""), nullptr);
  g_object_unref(grab);
}

// A finished frame is on the X window as soon as it is built, before the
// loop runs again: GTK's own paint waits for its frame clock, a refresh
// later or more, and a result that arrived just after a frame was seen
// that much later.
TEST_F(GtkHost, OnX11AFrameIsOnTheWindowBeforeTheLoopRunsAgain) {
  ui::Color color = ui::Color::Rgba(0, 0, 255);
  int built = 0;
  Window w("present", 120, 80, [&](ui::Ui& ui) {
    ++built;
    ui::Style s;
    s.width = 120;
    s.height = 80;
    s.background = color;
    ui.Open(ui::Kind::Box, s);
    ui.Close();
  });
  ASSERT_TRUE(ShowPresented(w));
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(w.widget()));
  auto pixel = [&] {
    XImage* img = XGetImage(x, xid, 60, 40, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  };
  ASSERT_TRUE(Pump([&] { return pixel() == 0x0000ffu; }));
  for (const auto& [next, want] : {std::pair{ui::Color::Rgba(255, 0, 0), 0xff0000ul},
                                    std::pair{ui::Color::Rgba(0, 255, 0), 0x00ff00ul}}) {
    color = next;
    ASSERT_TRUE(OneFrame(w, built));
    EXPECT_EQ(pixel(), want);
  }
}

// After its first frame a window repaints only its damaged boxes and
// copies those onto the X window at once: after each frame, also once the
// window has grown, the window shows what its last frame's tree painted
// whole draws.
TEST_F(GtkHost, OnX11EachFrameOnTheWindowIsWhatAWholeRepaintDraws) {
  float at = 3.5f;
  int built = 0;
  Window w("frames", 48, 36, [&](ui::Ui& ui) {
    ++built;
    ui::Style root;
    root.width = ui.width();
    root.height = ui.height();
    root.background = ui::Color::Rgba(236, 240, 244);
    ui.Open(ui::Kind::Box, root);
    ui::Style box;
    box.absolute = true;
    box.left = at;
    box.top = 5.25f;
    box.width = 17.5f;
    box.height = 11.5f;
    box.radius = ui::Corners::All(5);
    box.background = ui::Color::Rgba(30, 90, 200);
    ui.Key("box");
    ui.Open(ui::Kind::Box, box);
    ui.Close();
    ui.Close();
  });
  // Whole on the 64 x 64 screen, also grown: the server keeps no pixels
  // off it.
  gtk_window_move(w.gtk_window(), 0, 0);
  ASSERT_TRUE(ShowPresented(w));
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(w.widget()));
  // Pixels of the window that differ from the tree painted whole; -1 when
  // the window could not be read.
  auto differing = [&] {
    const int ww = static_cast<int>(w.ui().width()), wh = static_cast<int>(w.ui().height());
    cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ww, wh);
    cairo_t* cr = cairo_create(whole);
    ui::PaintCache cache;
    w.frame().Paint(cr, 1, cache, ui::Rect{0, 0, w.ui().width(), w.ui().height()}, ui::Color::Rgba(255, 255, 255));
    cairo_destroy(cr);
    cairo_surface_flush(whole);
    XImage* img = XGetImage(x, xid, 0, 0, ww, wh, AllPlanes, ZPixmap);
    int n = img ? 0 : -1;
    for (int py = 0; img && py < wh; ++py) {
      const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(whole) +
                                                          py * cairo_image_surface_get_stride(whole));
      for (int px = 0; px < ww; ++px) n += (XGetPixel(img, px, py) & 0xffffff) != (row[px] & 0xffffff);
    }
    if (img) XDestroyImage(img);
    cairo_surface_destroy(whole);
    return n;
  };
  ASSERT_TRUE(Pump([&] { return differing() == 0; }));
  for (float to : {9.25f, 16.5f, 21.75f}) {
    at = to;
    ASSERT_TRUE(OneFrame(w, built));
    const ui::Rect& d = w.ui().damage();
    EXPECT_LT(d.w * d.h, w.ui().width() * w.ui().height() / 2) << "a frame of a moved box repaints its boxes only";
    EXPECT_EQ(differing(), 0) << "box at " << to;
  }
  gtk_window_resize(w.gtk_window(), 60, 52);
  ASSERT_TRUE(Pump([&] { return w.ui().width() == 60 && w.ui().height() == 52; }));
  int ox = -1, oy = -1;
  gdk_window_get_origin(gtk_widget_get_window(w.widget()), &ox, &oy);
  ASSERT_TRUE(ox >= 0 && oy >= 0 && ox + 60 <= 64 && oy + 52 <= 64) << ox << "," << oy;
  for (float to : {30.5f, 38.25f}) {
    at = to;
    ASSERT_TRUE(OneFrame(w, built));
    EXPECT_EQ(differing(), 0) << "grown, box at " << to;
  }
}

// Finds the menu item labelled `label` directly in `menu`.
GtkWidget* ItemOf(GtkWidget* menu, const std::string& label) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k; k = k->next) {
    GtkWidget* w = GTK_WIDGET(k->data);
    if (GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w) &&
        label == gtk_menu_item_get_label(GTK_MENU_ITEM(w))) {
      found = w;
    }
  }
  g_list_free(kids);
  return found;
}

TEST_F(GtkHost, TrayMenuReportsPicksOfEnabledItemsAtAnyDepth) {
  std::vector<std::string> picks;
  TrayPick pick = [&](const std::string& id) { picks.push_back(id); };
  std::vector<TrayEntry> entries = {
      {"open", "打开 Kivo"},
      {.separator = true},
      {"pause", "暂停同步", false, false, true},
      {"later", "稍后", true},
      {"more", "更多", false, false, std::nullopt, {{"about", "关于"}}},
      {"quit", "退出"},
  };
  GtkWidget* menu = BuildTrayMenu(entries, &pick);
  g_object_ref_sink(menu);
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  EXPECT_EQ(g_list_length(kids), 6u);
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(g_list_nth_data(kids, 1)));
  g_list_free(kids);

  GtkWidget* pause = ItemOf(menu, "暂停同步");
  ASSERT_TRUE(pause && GTK_IS_CHECK_MENU_ITEM(pause));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(pause)));
  GtkWidget* later = ItemOf(menu, "稍后");
  ASSERT_TRUE(later);
  EXPECT_FALSE(gtk_widget_get_sensitive(later));
  GtkWidget* more = ItemOf(menu, "更多");
  ASSERT_TRUE(more);
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(more));
  ASSERT_TRUE(sub);

  gtk_menu_item_activate(GTK_MENU_ITEM(ItemOf(menu, "打开 Kivo")));
  gtk_menu_item_activate(GTK_MENU_ITEM(later));
  gtk_menu_item_activate(GTK_MENU_ITEM(more));  // a submenu row never picks
  gtk_menu_item_activate(GTK_MENU_ITEM(ItemOf(sub, "关于")));
  EXPECT_EQ(picks, (std::vector<std::string>{"open", "about"}));
  // A menu is held by its own popup window: only destroying it frees it.
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

TEST_F(GtkHost, MenuIconsAreDrawnFromSvgAndRefuseWhatDoesNotParse) {
  auto dot = NativeMenuIcon::FromSvg(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="4" fill="#3b82f6"/></svg>)",
      false);
  ASSERT_TRUE(dot) << dot.error().message();
  GdkPixbuf* pb = (*dot)->pixbuf();
  ASSERT_TRUE(pb);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 16);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* centre = px + 8 * stride + 8 * 4;
  EXPECT_EQ(centre[0], 0x3b);
  EXPECT_EQ(centre[1], 0x82);
  EXPECT_EQ(centre[2], 0xf6);
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(px[3], 0) << "outside the dot stays transparent";
  EXPECT_FALSE((*dot)->template_image());

  auto bad = NativeMenuIcon::FromSvg("<svg", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "menu icon: the SVG does not parse");

  // In the tray's menu the picture goes with its row.
  TrayPick pick = [](const std::string&) {};
  TrayEntry copy{"copy", "复制"};
  copy.icon = *dot;
  GtkWidget* menu = BuildTrayMenu({copy}, &pick);
  g_object_ref_sink(menu);
  GtkWidget* item = ItemOf(menu, "复制");
  ASSERT_TRUE(item);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  ASSERT_TRUE(GTK_IS_IMAGE_MENU_ITEM(item));
  GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item));
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_TRUE(image && GTK_IS_IMAGE(image));
  EXPECT_EQ(gtk_image_get_pixbuf(GTK_IMAGE(image)), pb);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

TEST_F(GtkHost, TrayComesUpWhereTheIndicatorLibraryIsInstalled) {
  auto tray = Tray::Create("kivo-test", "edit-paste", "Kivo", [](const std::string&) {});
  if (!tray) {
    EXPECT_EQ(tray.error().message(), "tray unavailable");
    GTEST_SKIP() << "libayatana-appindicator3.so.1 is not installed";
  }
  (*tray)->SetMenu({{"quit", "退出"}});
  (*tray)->SetIcon("edit-copy", "Kivo");
  (*tray)->SetTitle("Kivo 2");
}

// Presses `chord`'s keys through XTEST as another program's keyboard
// would, and lets them go again.
void Press(Display* x, const std::vector<const char*>& keys) {
  for (const char* k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, XStringToKeysym(k)), True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XStringToKeysym(*it)), False, CurrentTime);
  }
  XFlush(x);
}

TEST_F(GtkHost, GlobalKeysReachTheirActionsWhereverTheFocusIsAndAreLetGo) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ev, er, maj, min;
  if (!XTestQueryExtension(x, &ev, &er, &maj, &min)) GTEST_SKIP() << "the X server has no XTEST";
  // Another program that holds ctrl+alt+j already.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto keys = GlobalKeys::Open();
  ASSERT_TRUE(keys) << keys.error().Text();
  int shown = 0, panel = 0;
  struct Refusal {
    const char* chord;
    const char* error;
  } refusals[] = {
      {"ctrl+alt+j", "ctrl+alt+j: already taken by another program"},
      {"ctrl+nosuchkey", "ctrl+nosuchkey: unknown key"},
      {"hyper+k", "hyper+k: unknown key"},
  };
  ASSERT_TRUE((*keys)->Grab("ctrl+alt+k", [&] { shown++; }));
  ASSERT_TRUE((*keys)->Grab("ctrl+shift+arrowup", [&] { panel++; }));
  for (const Refusal& r : refusals) {
    auto st = (*keys)->Grab(r.chord, [] {});
    ASSERT_FALSE(st) << r.chord;
    EXPECT_EQ(st.error().Text(), r.error);
    EXPECT_FALSE((*keys)->Holds(r.chord));
  }
  auto twice = (*keys)->Grab("ctrl+alt+k", [] {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "ctrl+alt+k: already registered");
  Press(x, {"Control_L", "Alt_L", "k"});
  EXPECT_TRUE(Pump([&] { return shown == 1; })) << "the first registration keeps its action";
  Press(x, {"Control_L", "Shift_L", "Up"});
  EXPECT_TRUE(Pump([&] { return panel == 1; }));
  // Other modifiers are another chord; Num Lock on is still the same one.
  Press(x, {"Control_L", "Shift_L", "Alt_L", "k"});
  Press(x, {"Num_Lock"});
  Press(x, {"Control_L", "Alt_L", "k"});
  Press(x, {"Num_Lock"});
  EXPECT_TRUE(Pump([&] { return shown == 2; }));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  Pump([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(shown, 2);

  // Letting one chord go leaves the other held, and another program can
  // grab the one let go.
  (*keys)->Release("ctrl+alt+k");
  (*keys)->Release("ctrl+alt+nothing");  // not held: nothing to do
  EXPECT_TRUE((*keys)->Holds("ctrl+shift+arrowup"));
  XSync(x, False);
  Press(x, {"Control_L", "Alt_L", "k"});
  Press(x, {"Control_L", "Shift_L", "Up"});
  EXPECT_TRUE(Pump([&] { return panel == 2; }));
  EXPECT_EQ(shown, 2) << "a chord that was let go still acted";
  XUngrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  int before = 0;
  EXPECT_TRUE((*keys)->Grab("ctrl+alt+j", [&] { before++; })) << "the chord was freed by its holder";
  Press(x, {"Control_L", "Alt_L", "j"});
  EXPECT_TRUE(Pump([&] { return before == 1; }));
  // Asking whether a chord is held costs the server nothing.
  uint64_t sent = (*keys)->RequestsSent();
  EXPECT_TRUE((*keys)->Holds("ctrl+alt+j"));
  EXPECT_EQ((*keys)->RequestsSent(), sent);
  keys->reset();
  XCloseDisplay(other);
}

// A BadAccess seen by the handler below: another program's grab refused.
bool g_grabRefused = false;
int NoteGrabRefused(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_grabRefused = true;
  return 0;
}

// The keyboard's mapping changes under a held chord, as a layout switch
// does: the chord's key moves to another key code (and its old key code
// now types something else), or a program types a character through a
// spare key code and gives it back. The chord follows its key; the old
// key code no longer acts.
TEST_F(GtkHost, GlobalKeysFollowTheirKeyWhenTheKeyboardMappingChanges) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ev, er, maj, min;
  if (!XTestQueryExtension(x, &ev, &er, &maj, &min)) GTEST_SKIP() << "the X server has no XTEST";
  // The mapping of the keyboard, given back whatever the test ends with:
  // the server is the whole suite's.
  displaytest::SavedKeyboardMapping saved(x);
  ASSERT_TRUE(saved.ok());
  const int per = saved.per();
  // Key codes without symbols, from the top.
  const std::vector<KeyCode> spare = saved.Spare(2);
  ASSERT_EQ(spare.size(), 2u) << "the keyboard has no spare key codes";
  const KeyCode oldCode = XKeysymToKeycode(x, XK_m);
  ASSERT_NE(oldCode, 0);

  auto keys = GlobalKeys::Open();
  ASSERT_TRUE(keys) << keys.error().Text();
  int acted = 0, marks = 0;
  ASSERT_TRUE((*keys)->Grab("ctrl+alt+m", [&] { acted++; }));
  // A chord on a key no change here moves: once its press has acted,
  // every press sent before it has been handled.
  ASSERT_TRUE((*keys)->Grab("ctrl+alt+k", [&] { marks++; }));
  auto pressCode = [&](KeyCode code) {
    const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L), alt = XKeysymToKeycode(x, XK_Alt_L);
    XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(x, alt, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XTestFakeKeyEvent(x, alt, False, CurrentTime);
    XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
    XFlush(x);
  };
  // Waits until every press sent so far has been handled.
  auto settle = [&] {
    const int want = marks + 1;
    pressCode(XKeysymToKeycode(x, XK_k));
    return Pump([&] { return marks == want; });
  };
  pressCode(oldCode);
  ASSERT_TRUE(Pump([&] { return acted == 1; }));

  // A character typed through a spare key code, its mapping given back:
  // the chord's key did not move, and it acts at once after.
  KeySym eacute = 0x010000e9, none = NoSymbol;
  XChangeKeyboardMapping(x, spare[1], 1, &eacute, 1);
  XSync(x, False);
  XChangeKeyboardMapping(x, spare[1], 1, &none, 1);
  XSync(x, False);
  pressCode(oldCode);
  EXPECT_TRUE(Pump([&] { return acted == 2; })) << "the chord was lost after a passing mapping change";

  // The layout moves m to a spare key code and puts another letter where
  // it was.
  std::vector<KeySym> onOld(static_cast<size_t>(per), NoSymbol), onSpare(static_cast<size_t>(per), NoSymbol);
  onOld[0] = XK_period;
  onSpare[0] = XK_m;
  onSpare[1] = XK_M;
  XChangeKeyboardMapping(x, spare[0], per, onSpare.data(), 1);
  XChangeKeyboardMapping(x, oldCode, per, onOld.data(), 1);
  XSync(x, False);
  // The chord's key is where the new layout put it; pressed until it acts,
  // since the helper hears of the change on its own connection.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (acted == 2 && std::chrono::steady_clock::now() < end) {
    pressCode(spare[0]);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    Pump([&] { return acted > 2 || std::chrono::steady_clock::now() > next; });
  }
  ASSERT_TRUE(settle());
  EXPECT_GE(acted, 3) << "the chord stayed on the key code its key left";
  // The old key code types a period now: Ctrl+Alt+period is not the chord.
  const int moved = acted;
  pressCode(oldCode);
  ASSERT_TRUE(settle());
  EXPECT_EQ(acted, moved) << "the key code the chord's key left still acted";
  EXPECT_TRUE((*keys)->Holds("ctrl+alt+m"));

  // Let go after the move, the chord frees the key code it moved to:
  // another program may grab it.
  (*keys)->Release("ctrl+alt+m");
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XSync(x, False);
  g_grabRefused = false;
  auto* before = XSetErrorHandler(&NoteGrabRefused);
  XGrabKey(other, spare[0], ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(before);
  EXPECT_FALSE(g_grabRefused) << "the released chord still held the key code it moved to";
  keys->reset();
  XCloseDisplay(other);
}

// Without a portal the worker's save dialog is GTK's own, shown on the
// main thread with the name and filters, and its answer reaches the worker.
TEST_F(GtkHost, WithoutAPortalTheSaveDialogIsGtksOwn) {
  fsutil::testing::TestDir dir;
  std::optional<std::string> was;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) was = a;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir / "no-bus").c_str(), 1);
  // The chooser keeps its settings through GSettings: not in a real dconf.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  std::optional<base::Result<std::string>> got;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    got = SaveFileDialog("导出图片", "photo.png", {{"PNG", {"png"}}});
    done = true;
  });
  // The dialog runs a loop of its own inside the main loop: a timer there
  // finds it, reads it and answers it.
  struct seen {
    bool shown = false;
    std::string name, filter, dir;
  } st;
  st.dir = dir.path();
  guint timer = g_timeout_add(
      10,
      [](gpointer p) -> gboolean {
        auto& st = *static_cast<seen*>(p);
        GtkWidget* chooser = nullptr;
        GList* l = gtk_window_list_toplevels();
        for (GList* it = l; it; it = it->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            chooser = GTK_WIDGET(it->data);
          }
        }
        g_list_free(l);
        if (!chooser) return G_SOURCE_CONTINUE;
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        if (!st.shown) {
          st.shown = true;
          if (gchar* n = gtk_file_chooser_get_current_name(fc)) {
            st.name = n;
            g_free(n);
          }
          GSList* filters = gtk_file_chooser_list_filters(fc);
          if (filters) st.filter = gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data));
          g_slist_free(filters);
        }
        // The chooser ignores an answer while it still loads the folder:
        // answer on every tick until it closes.
        gtk_file_chooser_set_current_folder(fc, st.dir.c_str());
        gtk_file_chooser_set_current_name(fc, "out.png");
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_CONTINUE;
      },
      &st);
  bool answered = Pump([&] { return done.load(); });
  EXPECT_TRUE(answered) << "the dialog was not answered";
  worker.join();
  g_source_remove(timer);
  if (was) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", was->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(st.shown);
  EXPECT_EQ(st.name, "photo.png");
  EXPECT_EQ(st.filter, "PNG");
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().Text() : "no answer");
  EXPECT_EQ(**got, dir / "out.png");
}

}  // namespace
}  // namespace kivo::uigtk
