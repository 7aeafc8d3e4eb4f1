// The kit page's search section: the plain search field, token chips of
// every kind, the token search field's plain and disclosure looks and its
// collapsed trigger, the combo field with a colour choice, the preview
// frame's looks and a button that opens the quick look.
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/internal/desktopkit/combo_field.h"
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/quick_look.h"
#include "app/desktop/internal/desktopkit/token_search.h"

namespace kivo::kitgallery {

// Made on the first call of KitSearchSection and held by the page state. The fields and the quick
// look get addresses into it, so what is typed or opened survives to the next frame.
struct KitSearchState {
  std::string filter;
  // Starts with text, while the disclosure field starts empty, so the page shows a filled and an
  // empty search field at once.
  std::string plain = "同步";
  std::string disclosure;
  // The first character of the suggested tag, so the combo field opens with a partly typed name
  // that its first suggestion completes.
  std::string tag = "旅";
  desktopkit::TagColor color = "blue";
  // An index into the combo field's suggestions; 0 is the first.
  int highlighted = 0;
  bool quick_look = false;
  std::shared_ptr<ui::Bitmap> picture;
};

namespace {

// Runs body at once, between Open and Close, so callers may capture locals by reference. body must
// close whatever it opens, or the Close here ends the wrong box.
void Row(ui::Ui& ui, const char* key, const std::function<void()>& body) {
  ui::Style r;
  r.axis = ui::Axis::Row;
  r.gap = 10;
  r.align_items = ui::Align::Center;
  ui.Key(key);
  ui.Open(ui::Kind::Box, r);
  body();
  ui.Close();
}

// A 64 x 40 gradient picture, made once: something to preview.
std::shared_ptr<ui::Bitmap> Picture() {
  std::vector<uint8_t> px;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Four bytes a pixel: red, green, blue, opaque alpha. The largest values still fit a byte: x
      // 63 gives red 252 and y 39 gives green 198. In all 64 x 40 x 4 = 10240 bytes.
      px.insert(px.end(), {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(120 + y * 2), 230, 255});
    }
  }
  return ui::Bitmap::FromRGBA(64, 40, std::move(px));
}

}  // namespace

// Builds the card row by row, and the quick look last. Each row's lambda runs inside its Row call,
// so the state it changes is already up to date for the rows and the quick look after it.
void KitSearchSection(KitSectionCtx& c) {
  if (!c.s.search) c.s.search = std::make_shared<KitSearchState>();
  KitSearchState& s = *c.s.search;
  // Kept in the state so the pixels are not computed again each frame; the picture preview and the
  // quick look share this one bitmap.
  if (!s.picture) s.picture = Picture();
  ui::Ui& ui = c.ui;
  const desktopkit::Kit& kit = c.kit;
  OpenKitCard(ui, kit, "kit-search", c.tr("搜索与预览"));

  Row(ui, "search-fields", [&] {
    ui.Key("kit-search-field");
    desktopkit::SearchField(kit, ui, c.tr("筛选"), &s.filter, c.tr("筛选列表"), "Ctrl+K", false);
    ui.Key("kit-token-plain");
    desktopkit::TokenSearchFieldProps plain;
    plain.Label = c.tr("搜索");
    plain.Value = &s.plain;
    plain.ClearLabel = c.tr("清除搜索");
    plain.ExternalShortcut = true;  // the shell's search owns Ctrl+F on this page
    desktopkit::TokenSearchField(kit, ui, plain);
  });
  Row(ui, "search-chips", [&] {
    std::string remove = c.tr("移除条件");
    ui.Key("chip-tag");
    desktopkit::SearchToken(kit, ui, c.tr("标签"), "工作", 1, remove);
    ui.Key("chip-device");
    desktopkit::SearchToken(kit, ui, c.tr("设备"), "MacBook Pro", 2, remove);
    ui.Key("chip-time");
    desktopkit::SearchToken(kit, ui, c.tr("时间"), c.tr("本周"), 3, remove);
    ui.Key("chip-kind");
    desktopkit::SearchToken(kit, ui, "", c.tr("图片"), 4, "");
    ui.Key("kit-token-disclosure");
    desktopkit::TokenSearchFieldProps disc;
    disc.Toolbar = true;
    disc.Label = c.tr("搜索");
    disc.Value = &s.disclosure;
    disc.ExternalShortcut = true;
    desktopkit::TokenSearchField(kit, ui, disc);
    ui.Key("kit-token-collapsed");
    desktopkit::TokenSearchFieldProps col;
    // Shows only the trigger, so no Value is given. The filter count is a fixed sample and does
    // not follow the chips beside it.
    col.Unified = col.Collapsed = true;
    col.Label = c.tr("搜索");
    col.ShortcutHint = "Ctrl+F";
    col.FilterCount = 2;
    desktopkit::TokenSearchField(kit, ui, col);
  });
  Row(ui, "search-combo", [&] {
    // create must stay in scope until ComboField returns, since the props hold only its address.
    desktopkit::ComboFieldCreateColor create{c.tr("颜色"), {"blue", "lime", "orange", "purple"}, &s.color};
    desktopkit::ComboFieldProps p;
    p.Label = c.tr("添加标签");
    // Assigned from a temporary: g++ 12 at -O2 warns falsely (-Wrestrict)
    // on a one-character literal.
    p.Prefix = std::string("#");
    p.Placeholder = c.tr("标签名称");
    p.Value = &s.tag;
    p.Highlighted = &s.highlighted;
    p.CreateColor = &create;
    p.MaxLength = 64;
    p.Footer = c.tr("回车创建标签");
    // Rebuilt from s.tag each frame, so the second entry always offers to create what is typed
    // now: the starting text gives a label ending in "#旅".
    p.Suggestions = {{.Swatch = "orange", .ID = "travel", .Label = "旅行"},
                     {.ID = "new", .Label = c.tr("创建") + " #" + s.tag, .Create = true}};
    ui.Key("kit-combo");
    desktopkit::ComboFieldResult r = desktopkit::ComboField(kit, ui, p);
    // Picking entry 0 replaces the typed text with the full tag name. Entry 1, the create entry,
    // leaves the text as it is.
    if (r.Picked == 0) s.tag = "旅行";
    // Changed text means a changed list, so the highlight goes back to the first entry.
    if (r.Changed) s.highlighted = 0;
  });
  Row(ui, "search-previews", [&] {
    struct P {
      const char* key;
      int kind;
      const char* caption;
    };
    // The captions are catalogue keys, translated in the loop, so the static table serves every
    // language.
    static const P kFrames[] = {{"preview-text", desktopkit::PreviewText, "文本"},
                                {"preview-code", desktopkit::PreviewCode, "代码"},
                                {"preview-picture", desktopkit::PreviewPicture, "图片"}};
    for (const P& f : kFrames) {
      desktopkit::PreviewFrameProps p{.Kind = f.kind, .Caption = c.tr(f.caption), .CaptionTrailing = "1.2 KB"};
      ui.Key(f.key);
      desktopkit::PreviewFrame(kit, ui, p, [&] {
        if (f.kind == desktopkit::PreviewPicture) {
          // 96 x 60 has the same 1.6 proportion as the 64 x 40 bitmap, so the whole picture fills
          // the box without bands.
          ui::AddImage(ui, s.picture, ui::Style{.width = 96, .height = 60});
          // Current() here is the image just added, so this line must directly follow AddImage.
          ui.Current().image_contain = true;
        } else {
          ui::TextStyle ts;
          ts.family = f.kind == desktopkit::PreviewCode ? "monospace" : "RevorIR Inter";
          ts.size = 12;
          // Code gets a light colour whatever the scheme; plain text takes the scheme's own
          // foreground.
          ts.color = f.kind == desktopkit::PreviewCode ? kit.Color("text-white").AtPercent(88) : kit.layTok().Fg;
          ui.Text(f.kind == desktopkit::PreviewCode ? "git commit -m \"sync\"" : "会议纪要：下周三 10:00", ts,
                  ui::Style{.padding = ui::Edges::All(12)});
        }
      });
      // After PreviewFrame returns, Current() is the frame, not its contents. Setting the size
      // inside the body would change the picture or the text instead.
      ui.Current().style.width = 220;
      ui.Current().style.height = 170;
    }
    ui.Key("quick-look-open");
    // Sets the flag before the quick look is built below, so it can open in this same frame.
    if (desktopkit::Button(kit, ui, c.tr("快速查看"), {}).activated) s.quick_look = true;
  });
  desktopkit::QuickLookProps q;
  q.Open = &s.quick_look;
  q.Title = "截图.png";
  q.CloseLabel = c.tr("关闭预览");
  q.Image = s.picture;
  q.ImageLabel = "截图.png";
  q.PreviousLabel = c.tr("上一项");
  q.NextLabel = c.tr("下一项");
  q.ActionLabel = c.tr("复制图片");
  desktopkit::QuickLook(kit, ui, q, nullptr);
  // Closes the card opened by OpenKitCard; each Row has closed its own box.
  ui.Close();
}

}  // namespace kivo::kitgallery
