#include "app/desktop/revorir/announcement.h"

#include <mutex>

namespace kivo::revorir {
namespace {

struct announcementState {
  bool initialized = false;
  bool present = false;
  bool entering = false;
  bool dismissed = false;
  double start_after = 0;  // frame time before which the entrance waits
};

// A shield bearing a star.
constexpr const char* kDefaultIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
    "fill=\"currentColor\"><path fill-rule=\"evenodd\" d=\"M12 1l9 4v6c0 5.55-3.84 10.74-9 12-5.16-1.26-9-6.45-9-12V5z"
    "M12 6.5l1.55 3.15 3.45.5-2.5 2.44.59 3.44L12 14.4l-3.09 1.63.59-3.44L7 10.15l3.45-.5z\"/></svg>";

std::shared_ptr<const ui::Icon> DefaultIcon() {
  static std::once_flag once;
  static std::shared_ptr<const ui::Icon> icon;
  std::call_once(once, [] {
    icon = ui::Icon::Parse(kDefaultIcon);
    if (!icon) Fatal("revorir: announcement default icon: the SVG text does not parse");
  });
  return icon;
}

double EaseInOutCubic(double t) { return t < 0.5 ? 4 * t * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) * (2 - 2 * t) / 2; }


// Where the card stands this frame: open or closing, and its presentation
// progress f (0 gone, 1 in place).
struct announcementFrame {
  announcementState* St = nullptr;
  bool Open = false;
  double F = 0;
};

// The card's progress, kept on a zero-sized anchor: the entrance waits
// out the delay and then runs on the clock, a reopening animates in, and
// closing runs the in-out curve; reduced motion jumps.
announcementFrame announcementProgress(ui::Ui& ui, const AnnouncementOptions& o) {
  ui::Style anchor;
  anchor.absolute = true;
  anchor.width = anchor.height = 0;
  ui.Key("owner");
  ui.Open(ui::Kind::Box, anchor);
  ui.Current().pass_through = true;
  ui.Current().role = "presentation";
  announcementState& st = ui.State<announcementState>("revorir.announcement");
  bool open = o.Open ? *o.Open : !st.dismissed;
  bool reduce = ui.reduced_motion();
  bool animate_entrance = o.Delay.count() > 0 && !reduce;
  double now = ui.time_ms();
  auto start_entrance = [&] {
    if (animate_entrance) {
      st.entering = true;
      ui.JumpChannel("ann-p", 0);
      st.start_after = now + static_cast<double>(o.Delay.count());
    } else {
      st.entering = false;
      ui.JumpChannel("ann-p", 1);
    }
  };
  if (!st.initialized) {
    st.initialized = true;
    if (open) {
      st.present = true;
      start_entrance();
    } else {
      st.present = false;
      ui.JumpChannel("ann-p", 0);
    }
  }
  if (open && !st.present) {
    st.present = true;
    st.dismissed = false;
    start_entrance();
  }
  double target = open ? 1 : 0;
  if (!open) st.entering = false;
  double f;
  if (reduce) {
    ui.JumpChannel("ann-p", target);
    f = target;
  } else if (open && st.entering) {
    // The entrance runs on the clock from the end of the delay, whatever
    // frame first sees that moment.
    if (now < st.start_after) {
      f = 0;
      ui.RequestFrameAfter(st.start_after - now);
    } else {
      f = ui::EaseOutCubic((now - st.start_after) / 250.0);
      if (f < 1) ui.RequestFrameAfter(1000.0 / 60);
    }
    ui.JumpChannel("ann-p", f);
  } else if (open) {
    f = ui.Animate("ann-p", 1, 250, ui::CubicBezier(0.33, 1, 0.68, 1));
  } else {
    // The in-out cubic has no exact bezier form; the channel runs linearly
    // and the curve is applied to its value.
    double lin = ui.Animate("ann-p-close", 0, 250, ui::CubicBezier::Linear());
    f = EaseInOutCubic(lin);
  }
  if (open) ui.JumpChannel("ann-p-close", 1);
  if (open && f >= 0.999) st.entering = false;
  ui.Close();  // anchor
  return {&st, open, f};
}

// The card's box: faded, scaled and (entering) lowered by the progress.
ui::Style announcementCardStyle(const Kit& kit, const announcementFrame& fr) {
  ui::Style card;
  card.align_self = ui::Align::Stretch;
  card.align_items = ui::Align::Start;
  card.gap = 12;
  card.padding = ui::Edges::All(12);
  card.radius = ui::Corners::All(12);
  card.border_width = 1;
  card.border_color = kit.Color("border-button-default");
  card.background = kit.Color("background-primary-default");
  double f = fr.F;
  if (f < 0.999) {
    card.opacity = static_cast<float>(f);
    card.transform.scale = static_cast<float>(0.85 + 0.15 * f);
    if (fr.St->entering) card.transform.ty = static_cast<float>(15 * (1 - f));
  }
  return card;
}

// The leading icon (the caller's, or the default shield), the title and
// the description.
void announcementContent(const Kit& kit, ui::Ui& ui, const AnnouncementOptions& o) {
  ui::Style content;
  content.align_self = ui::Align::Stretch;
  content.align_items = ui::Align::Start;
  content.gap = 4;
  ui.Key("content");
  ui.Open(ui::Kind::Box, content);
  if (o.Leading) {
    o.Leading(ui, 20);
  } else {
    ui.Key("icon");
    ui.AddIcon(o.Icon.empty() ? DefaultIcon() : IconSVG(o.Icon), 20, kit.Color("foreground-icon-secondary"));
  }
  ui::Style text;
  text.align_self = ui::Align::Stretch;
  text.align_items = ui::Align::Stretch;
  text.gap = 2;
  ui.Key("text");
  ui.Open(ui::Kind::Box, text);
  ui.Key("title");
  kit.Text(ui, o.Title, "body-medium");
  if (!o.Description.empty()) {
    ui.Key("description");
    kit.Text(ui, o.Description, "body-2-medium");
    ui.Current().text_style.color = kit.Color("text-secondary");
  }
  ui.Close();
  ui.Close();  // content
}

// The action button and the close button, each reported only while open;
// closing clears the caller's flag, or the card's own.
void announcementButtons(const Kit& kit, ui::Ui& ui, const AnnouncementOptions& o, const announcementFrame& fr,
                         AnnouncementResult& res) {
  if (!o.ActionLabel.empty()) {
    ButtonOptions bo;
    bo.Variant = "secondary";
    bo.Size = "small";
    ui.Key("action");
    ui::ButtonState b = ui::ButtonBase(ui, {}, "button", false);
    DressButton(kit, ui, b, o.ActionLabel, bo);
    ui.Current().style.align_self = ui::Align::Stretch;
    ui.Close();
    if (b.activated && fr.Open) res.ActionClicked = true;
  }
  if (o.Dismissible) {
    ui::Style abs;
    abs.absolute = true;
    abs.right = 12;
    abs.top = 12;
    ui.Key("close");
    ui.Open(ui::Kind::Box, abs);
    bool clicked = CloseButton(kit, ui, "xs", o.DismissLabel.empty() ? "Dismiss" : o.DismissLabel, false).activated;
    ui.Close();
    if (clicked && fr.Open) {
      res.Dismissed = true;
      if (o.Open) *o.Open = false; else fr.St->dismissed = true;
      ui.RequestRedraw();
    }
  }
}

}  // namespace

AnnouncementResult Announcement(const Kit& kit, ui::Ui& ui, const AnnouncementOptions& o) {
  AnnouncementResult res;
  announcementFrame fr = announcementProgress(ui, o);
  announcementState& st = *fr.St;
  if (!st.present) return res;
  if (!fr.Open && fr.F <= 0.001) {
    st.present = false;
    res.Closed = true;
    ui.RequestRedraw();
    return res;
  }
  ui.Key("card");
  res.Element = ui.Open(ui::Kind::Box, announcementCardStyle(kit, fr));
  ui::Element& ce = ui.Current();
  ce.role = "region";
  ce.label = o.Title;
  if (!fr.Open) {
    ce.pass_through = true;
    ce.role = "presentation";
  }
  res.Visible = true;
  announcementContent(kit, ui, o);
  announcementButtons(kit, ui, o, fr, res);
  ui.Close();  // card
  return res;
}

}  // namespace kivo::revorir
