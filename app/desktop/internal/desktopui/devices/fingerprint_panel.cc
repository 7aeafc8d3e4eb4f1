/*
 * Draws the panel in which a user compares a device fingerprint in one of three ways: as a cat, as
 * a QR code or as eight groups of hex digits. fingerprintVisualPanel opens a keyed column, fetches
 * the panel state there, draws the mode switcher and then the body, which picks the view from
 * s.tab. That state also carries the selected trait, the ticked groups and the pictures already
 * built, so it belongs to a single fingerprint. The interface is rebuilt on each call, and a press
 * is handled at the point where its button is drawn, so drawing order decides what the same frame
 * can still show. A fingerprint that cannot be parsed is shown as plain text instead.
 */
#include "app/desktop/internal/desktopui/devices/fingerprint_panel.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <bit>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/pairing_qr.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/identity/cat_features.h"

namespace kivo::desktopui {

namespace {

// The position in this list is the value kept in s.tab, and fingerprintVisualBody tests for 1 and
// 2. Reordering the names means changing those tests as well.
constexpr std::array<std::string_view, 3> kModes = {"像素猫", "核对猫码", "完整指纹"};

ui::TextStyle textStyle(float size, int weight, ui::Color color) {
  ui::TextStyle t;
  t.size = size;
  t.weight = weight;
  t.color = color;
  t.single_line = true;
  return t;
}

// The text column beside the cat or the code: it takes the rest of the
// row, and wraps under the picture before it is narrower than 180 px.
ui::Style besideColumn(float gap) { return ui::Style{.gap = gap, .min_width = 180, .grow = 1}; }

// The fallback for text that gives no cat: it appears exactly as received, in a monospaced font,
// and an empty string draws nothing.
void rawFingerprint(const desktopkit::Kit& kit, ui::Ui& ui, const std::string& text) {
  if (text.empty()) return;
  desktopkit::TextOptions o;
  o.Mono = true;
  kit.Text(ui, text, o);
}

// Lays out the picture first and the trait capsules after it, but chooses the picture last,
// because the capsules decide which trait is highlighted. Here context selects sizes and the hint:
// 0 is the smaller stage, and 0, 1 and any other value each have their own hint.
void catStage(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, int context,
              fingerprintPanelState& s, const CatFeatures& f) {
  const desktopkit::Kit kit{dark, colors};
  const float stage = context == 0 ? 108 : 118;
  const float catW = context == 0 ? 80 : 88;
  ui.Key("cat-view");
  ui.Open(ui::Kind::Box, deviceRow(20, true));

  ui::Style st;
  st.width = st.height = stage;
  // A radius of half the side turns the square stage into a circle.
  st.radius = ui::Corners::All(stage / 2);
  st.shrink = 0;
  st.align_items = ui::Align::Center;
  st.justify = ui::Align::Center;
  st.background = dark ? ui::Color::Rgba(0x34, 0x28, 0x1B) : ui::Color::Rgba(0xFF, 0xF3, 0xE2);
  st.border_width = 1;
  st.border_color = deviceCatTileSurface(dark).border;
  ui.Key("cat-stage");
  ui.Open(ui::Kind::Box, st);
  ui::Style img;
  img.width = catW;
  // Keeps the cat's 22 by 20 proportions: a width of 88 gives a height of 80.
  img.height = catW * static_cast<float>(kCatImageH) / static_cast<float>(kCatImageW);
  img.shrink = 0;
  ui.Key("cat-img");
  ui.Open(ui::Kind::Image, img);
  // Remembered while the image is the current element. It is closed long before its bitmap is
  // known, and this index is the way back to it.
  const int imgIndex = ui.CurrentIndex();
  ui.Current().image_contain = true;
  ui.Current().role = "img";
  ui.Current().label = catAccessibilityLabel(v.context(), f);
  ui.Close();
  ui.Close();

  ui.Key("traits");
  ui.Open(ui::Kind::Box, besideColumn(10));
  ui.Key("coat-row");
  ui.Open(ui::Kind::Box, deviceRow(8, true));
  ui.Key("coat");
  // The coat is shown as a heading and not as a capsule: it covers the whole cat, and there is no
  // highlight region for it.
  ui.Text(v.tr(catFeatureName(5, f.Coat)), textStyle(15, 650, kit.Color("text-primary")));
  ui.Key("feat-count");
  desktopkit::TextOptions badge;
  badge.Role = desktopkit::TextCaption;
  kit.Text(ui, v.tr("6 项指纹特征"), badge);
  ui.Close();

  ui::Style caps;
  caps.axis = ui::Axis::Row;
  caps.wrap = true;
  caps.gap = 6;
  ui.Key("capsules");
  ui.Open(ui::Kind::Box, caps);
  // Same order as features 0-4 of catFeatureName and as kCatHighlightRegions, so one index serves
  // the name, the category and the highlight.
  const std::array<int, 5> values = {f.Ears, f.Eyes, f.Mouth, f.Tail, f.Accessory};
  int hovered = -1;
  const deviceSurface accent = deviceAccentSurface(dark, colors);
  for (int i = 0; i < 5; ++i) {
    ui::Style cs = deviceRow(5);
    cs.height = 28;
    cs.padding = ui::Edges{0, 10, 0, 10};
    cs.radius = ui::Corners::All(8);
    cs.justify = ui::Align::Center;
    cs.shrink = 0;
    cs.border_width = 1;
    ui.Key(std::to_string(i));
    ui::ButtonState b = ui::ButtonBase(ui, cs, "button", false);
    // Pressing the selected capsule clears the selection and pressing another moves it: with
    // feature 2 selected, a press on 2 gives -1 and a press on 3 gives 3.
    if (b.activated) s.feature = s.feature == i ? -1 : i;
    // Read after the press has been applied, so this capsule is already drawn with its new state.
    const bool selected = s.feature == i;
    const std::string category = v.tr(catFeatureCategory(i));
    const std::string value = v.tr(catFeatureName(i, values[static_cast<size_t>(i)]));
    // The visible text is split into two elements, so the button gets one label that joins them.
    ui.Current().label = category + " · " + value;
    ui.Current().selected = selected;
    if (b.hovered) hovered = i;
    // Hovering looks the same as being selected, but it is not stored and ends when the pointer
    // leaves.
    const bool active = selected || b.hovered;
    ui.Current().style.background = active ? accent.fill : kit.CardSurface();
    ui.Current().style.border_color = active ? kit.Color("accent-500") : deviceCardBorder(dark, colors);
    ui.Key("k");
    ui.Text(category, textStyle(12, 500, active ? kit.Color("accent-500") : kit.Color("text-secondary")));
    ui.Key("v");
    ui.Text(value, textStyle(12, 600, active ? kit.Color("accent-500") : kit.Color("text-primary")));
    ui.Close();
  }
  ui.Close();  // capsules
  desktopkit::TextOptions hint;
  hint.Role = desktopkit::TextCaption;
  hint.Tone = desktopkit::ToneSecondary;
  kit.Text(ui,
           v.tr(context == 0   ? "和对方屏幕上的猫一样吗？"
                : context == 1 ? "在对方设备上核对同一只猫"
                               : "悬停上方特征标签可在小猫身上高亮对应部位；完整 128 位核验请切换「核对猫码」或「完整指纹」。"),
           hint);
  ui.Close();  // traits

  // The cat's picture is settled once the capsules have said which trait
  // the pointer is on in this frame.
  int h = hovered >= 0 ? hovered : s.feature;
  std::shared_ptr<ui::Bitmap> bmp;
  if (h >= 0 && h < 5) {
    auto& slot = s.highlighted[static_cast<size_t>(h)];
    // Highlights are not in the process-wide cache, so each is built on first use and kept in the
    // panel state. A slot is never compared with f again, so s must not be reused for another
    // fingerprint. A null result leaves the slot empty and is tried again in the next frame.
    if (!slot) slot = highlightedCatBitmap(f, h);
    bmp = slot;
  } else {
    bmp = catBitmap(f);
  }
  // Without a bitmap the element keeps its size and label and only lacks a picture.
  if (bmp) ui.ElementAt(imgIndex).image = bmp->surface();
  ui.Close();  // cat-view
}

void qrMode(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
            const std::string& fingerprint, fingerprintPanelState& s, const CatFeatures& f) {
  const desktopkit::Kit kit{dark, colors};
  // The code is built when this view is first drawn and then kept in s. qrTried is set before the
  // attempt, so a fingerprint that yields no image is not encoded again in every frame.
  if (!s.qr && !s.qrTried) {
    s.qrTried = true;
    if (auto img = fingerprintQRImage(fingerprint, f)) s.qr = qrBitmap(*img);
  }
  ui.Key("verification-code");
  ui.Open(ui::Kind::Box, deviceRow(20, true));
  ui::Style frame;
  frame.padding = ui::Edges::All(10);
  frame.radius = ui::Corners::All(14);
  frame.shrink = 0;
  // White in the dark theme too: scanners expect dark modules on a light ground with a light
  // margin around them, which the padding provides.
  frame.background = ui::Color::Rgba(255, 255, 255);
  ui.Key("qr-frame");
  ui.Open(ui::Kind::Box, frame);
  ui::Style q;
  q.width = q.height = 128;
  ui.Key("qr");
  ui.Open(ui::Kind::Image, q);
  // If no code could be made, the frame, its 128 x 128 area and its label are still laid out, so
  // the text beside it does not move.
  if (s.qr) ui.Current().image = s.qr->surface();
  ui.Current().image_contain = true;
  ui.Current().role = "img";
  ui.Current().label = v.tr("指纹核验二维码");
  ui.Close();
  ui.Close();
  ui.Key("instructions");
  ui.Open(ui::Kind::Box, besideColumn(8));
  ui.Key("title");
  ui.Text(v.tr("使用另一台设备扫描此核对猫码"), textStyle(14, 650, kit.Color("text-primary")));
  desktopkit::TextOptions desc;
  desc.Role = desktopkit::TextCaption;
  desc.Tone = desktopkit::ToneSecondary;
  ui.Key("desc");
  kit.Text(ui, v.tr("用另一台设备扫描猫码以核对完整指纹。"), desc);
  ui::Style acts = deviceRow(8, true);
  acts.padding = ui::Edges{2, 0, 0, 0};
  ui.Key("acts");
  ui.Open(ui::Kind::Box, acts);
  fingerprintCopyButton(v, ui, dark, colors, fingerprint);
  desktopkit::ButtonProps back;
  back.Variant = desktopkit::ButtonQuiet;
  back.Size = desktopkit::SizeSmall;
  ui.Key("back-cat");
  // The body chose this view before the button was drawn, so the cat appears when the panel is
  // next drawn.
  if (desktopkit::Button(kit, ui, v.tr("返回像素猫"), back).activated) s.tab = 0;
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

std::string fingerprintCheckedText(const devicesView& v, uint8_t checked) {
  // Each set bit is one ticked group, so the number of ones is the count: 0x25, binary 00100101,
  // reads as 3 of 8.
  return fillFormat(v.tr("已核对 %d/8 组"), {std::to_string(std::popcount(checked))});
}

// Reports the result as a toast and, on success only, also records a note in deviceActions. A
// failed copy leaves the earlier note as it was.
void copyFingerprint(const devicesView& v, const std::string& fingerprint) {
  if (fingerprint.empty()) return;
  if (!v.window.copy(fingerprint)) {
    // The user would compare against a clipboard that never changed.
    if (v.frame.toasts) v.frame.toasts->Error(v.tr(kCopyFailed));
    return;
  }
  // The note is stored as source text and translated when it is read, as on the next line.
  v.deviceActions.deviceNote = "已复制设备指纹";
  const std::string& note = v.tr(v.deviceActions.deviceNote);
  if (v.frame.toasts && !note.empty()) {
    revorir::ToastOptions o;
    // Repeated copies all carry this one ID rather than a new one each time.
    o.ID = std::string(kFingerprintCopiedToast);
    v.frame.toasts->Success(note, std::move(o));
  }
}

void fingerprintCopyButton(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const std::string& fingerprint) {
  const desktopkit::Kit kit{dark, colors};
  desktopkit::ButtonProps p;
  p.Size = desktopkit::SizeSmall;
  p.Icon = "copy";
  ui.Key("copy-fp");
  // What gets copied is the fingerprint as the caller passed it, not the normalised digits shown
  // in the grid.
  if (desktopkit::Button(kit, ui, v.tr("复制指纹"), p).activated) copyFingerprint(v, fingerprint);
}

// Draws one tab per entry of kModes and writes the pressed one to s.tab. The panel calls it before
// the body, so a press changes the view within the same frame.
void fingerprintModeSwitcher(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                             fingerprintPanelState& s) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.gap = 2;
  row.padding = ui::Edges::All(3);
  row.radius = ui::Corners::All(9);
  row.shrink = 0;
  row.background = kit.Color("background-tertiary-default");
  ui.Open(ui::Kind::Box, row);
  for (int i = 0; i < 3; ++i) {
    const bool selected = s.tab == i;
    ui::Style t;
    t.height = 26;
    t.padding = ui::Edges{0, 10, 0, 10};
    t.radius = ui::Corners::All(7);
    t.align_items = ui::Align::Center;
    t.justify = ui::Align::Center;
    t.shrink = 0;
    ui.Key(std::to_string(i));
    ui::ButtonState b = ui::ButtonBase(ui, t, "tab", false);
    if (b.activated) s.tab = i;
    // selected was read before the press changed s.tab, so the press is included here to light the
    // new tab at once.
    const bool on = selected || b.activated;
    if (on) ui.Current().style.background = kit.CardSurface();
    const std::string name = v.tr(kModes[static_cast<size_t>(i)]);
    ui.Current().label = name;
    ui.Current().selected = on;
    const ui::Color c = kit.Color(on || b.hovered ? "text-primary" : "text-secondary");
    ui.Text(name, textStyle(12, on ? 600 : 400, c));
    ui.Close();
  }
  ui.Close();
}

// Draws the digits as two rows of four toggles and keeps the ticks in checked, where bit g stands
// for group g. The text must be the 32 digits without separators: group 7 starts at offset 28, and
// substr throws if the string is shorter than that.
void fingerprintGrid(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     const std::string& normalised, uint8_t& checked) {
  const desktopkit::Kit kit{dark, colors};
  (void)v;
  ui::Style col;
  col.gap = 8;
  ui.Open(ui::Kind::Box, col);
  // The first group of each row. It also serves as the row's key, while the chips inside use their
  // own group number.
  for (int first : {0, 4}) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 8;
    ui.Key(std::to_string(first));
    ui.Open(ui::Kind::Box, row);
    for (int g = first; g < first + 4; ++g) {
      // Group 5, the second chip of the lower row, is digits 20-23.
      const std::string digits = normalised.substr(static_cast<size_t>(4 * g), 4);
      ui::Style chip;
      chip.grow = 1;
      chip.min_width = 0;
      // A zero base width with equal growth gives the four chips of a row the same width, whatever
      // their content.
      chip.width = 0;
      chip.height = 36;
      chip.radius = ui::Corners::All(9);
      chip.align_items = ui::Align::Center;
      chip.justify = ui::Align::Center;
      chip.border_width = 1.5f;
      ui.Key(std::to_string(g));
      ui::ButtonState b = ui::ButtonBase(ui, chip, "button", false);
      // A press shows in the frame that saw it.
      if (b.activated) checked = static_cast<uint8_t>(checked ^ (1u << g));
      const bool ticked = (checked >> g) & 1;
      ui.Current().label = digits;
      ui.Current().selected = ticked;
      ui::Color text = kit.Color("text-primary");
      if (ticked) {
        // The success tone's colours (until the status pills have a
        // palette of their own here).
        const ui::Color success = kit.Color("notification-success-foreground");
        ui.Current().style.background = withAlphaTimes(success, 0.12);
        ui.Current().style.border_color = success;
        // The digits and the check mark both use this colour, so they follow the border.
        text = success;
      } else {
        ui.Current().style.background = kit.CardSurface();
        ui.Current().style.border_color =
            b.hovered ? deviceAccentSurface(dark, colors).border : deviceCardBorder(dark, colors);
      }
      ui::TextStyle ts = textStyle(12, 600, text);
      ts.family = "monospace";
      ui.Text(digits, ts);
      if (ticked) {
        ui::Style wrap;
        // Taken out of the flow, so the digits stay centred when the mark appears.
        wrap.absolute = true;
        wrap.right = 6;
        wrap.top = 4;
        ui.Key("check-wrap");
        ui.Open(ui::Kind::Box, wrap);
        ui.Current().role = "presentation";
        // Lets the pointer through to the chip, so a press on the mark still unticks the group.
        ui.Current().pass_through = true;
        kit.Icon(ui, "check", 10, text);
        ui.Close();
      }
      ui.Close();
    }
    ui.Close();
  }
  ui.Close();
}

// Draws only the selected view inside the card, without the switcher, and expects the caller to
// supply state that belongs to this fingerprint.
void fingerprintVisualBody(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const std::string& fingerprint, int context, fingerprintPanelState& s) {
  const desktopkit::Kit kit{dark, colors};
  auto features = identity::CatFeaturesFromFingerprint(fingerprint);
  auto normalised = identity::NormalizeFingerprint(fingerprint);
  // Both results are needed: the features for the cat and the code, the digits for the grid.
  // Returning here is what makes the dereferences below valid.
  if (!features || !normalised) {
    rawFingerprint(kit, ui, fingerprint);
    return;
  }
  ui::Style card;
  card.padding = ui::Edges{16, 18, 16, 18};
  card.gap = 12;
  card.radius = ui::Corners::All(12);
  card.background = deviceInsetBg(dark, colors, false);
  card.border_width = 1;
  card.border_color = deviceCardBorder(dark, colors);
  ui.Open(ui::Kind::Box, card);
  if (s.tab == 1) {
    // The code receives the fingerprint as passed in, while the grid below receives the normalised
    // digits, because it cuts them by position.
    qrMode(v, ui, dark, colors, fingerprint, s, *features);
  } else if (s.tab == 2) {
    ui::Style tools = deviceRow(8, true);
    ui.Key("hex-tools");
    ui.Open(ui::Kind::Box, tools);
    desktopkit::TextOptions count;
    count.Role = desktopkit::TextCaption;
    count.Tone = desktopkit::ToneSecondary;
    ui::Style grow;
    grow.grow = 1;
    ui.Key("count");
    kit.Text(ui, fingerprintCheckedText(v, s.checked), count, grow);
    fingerprintCopyButton(v, ui, dark, colors, fingerprint);
    ui.Close();
    ui.Key("hex-grid");
    fingerprintGrid(v, ui, dark, colors, *normalised, s.checked);
  } else {
    // Any tab value other than 1 or 2 ends up here, so the cat is the default view.
    catStage(v, ui, dark, colors, context, s, *features);
  }
  ui.Close();
}

void fingerprintVisualPanel(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                            const std::string& scope, const std::string& fingerprint, int context) {
  const desktopkit::Kit kit{dark, colors};
  // Checked before anything is opened, so unreadable text gets neither a switcher nor a panel
  // state.
  if (!identity::CatFeaturesFromFingerprint(fingerprint)) {
    rawFingerprint(kit, ui, fingerprint);
    return;
  }
  ui::Style col;
  col.gap = 10;
  // The key includes the fingerprint because the state below holds ticks, highlights and a code
  // made for it; under a key that stayed the same, those could appear beside another device's
  // digits. The scope separates panels that show the same fingerprint in different places.
  ui.Key(scope + ":" + fingerprint);
  ui.Open(ui::Kind::Box, col);
  fingerprintPanelState& s = ui.State<fingerprintPanelState>("verification");
  ui::Style end;
  end.align_items = ui::Align::End;
  ui.Key("fingerprint-modes");
  ui.Open(ui::Kind::Box, end);
  // Must come before the body, which reads s.tab to choose its view.
  fingerprintModeSwitcher(v, ui, dark, colors, s);
  ui.Close();
  ui.Key("body");
  ui.Open(ui::Kind::Box, ui::Style{});
  fingerprintVisualBody(v, ui, dark, colors, fingerprint, context, s);
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
