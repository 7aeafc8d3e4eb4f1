/*
 * Builds the kit page as a wrapping flow of titled cards, each showing one family of desktopkit
 * controls in its variants. KitPageView makes the kit for the current scheme, opens the scaled
 * root, a scroll box and the flow, then calls the functions of KitSections in order with one
 * shared context. The page is rebuilt on each call, so what must last lives in KitPageState:
 * controls take pointers into it, and some fields are shown by two sections at once. Key comes
 * before the element it names, and an Open must be matched by a Close before its parent is closed.
 */
#include "app/desktop/cmd/kit-gallery/gallery_kit.h"

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/icons.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::kitgallery {

using namespace desktopkit;  // the page is made of nothing else

// The source text itself is the lookup key, so rewording a literal at a call site also changes
// which catalogue entry is asked for. The language is read from the state on each call, so a
// change shows at the next draw.
const std::string& KitSectionCtx::tr(const char* text) const { return i18n::TranslateText(s.language, text); }

// Leaves the card's box open: the caller adds the content and then calls ui.Close(). Card does
// this for the sections below. `title` is drawn as given, so it must already be translated.
void OpenKitCard(ui::Ui& ui, const Kit& kit, const char* key, const std::string& title) {
  ui::Style sec;
  sec.gap = 12;
  sec.padding = ui::Edges::All(16);
  sec.radius = ui::Corners::All(14);
  sec.background = kit.CardSurface();
  sec.border_width = 1;
  sec.border_color = kit.layTok().CardStroke;
  sec.align_items = ui::Align::Start;
  ui.Key(key);
  ui.Open(ui::Kind::Box, sec);
  ui.Key("title");
  kit.Text(ui, title, {.Role = TextHeadline, .Strong = true});
}

namespace {

// A titled card holding what `body` builds.
void Card(KitSectionCtx& c, const char* key, const char* title, const std::function<void()>& body) {
  // The title is translated here, so sections pass the source text; an already translated title
  // would be looked up a second time.
  OpenKitCard(c.ui, c.kit, key, c.tr(title));
  body();
  c.ui.Close();
}

// A centred row, 10 apart, that runs `body` between its Open and Close, so whatever the body opens
// it must also close. With `wrap` set, children that do not fit go on to a further line.
void Line(ui::Ui& ui, const char* key, const std::function<void()>& body, bool wrap = false) {
  ui::Style r;
  r.axis = ui::Axis::Row;
  r.gap = 10;
  r.align_items = ui::Align::Center;
  r.wrap = wrap;
  ui.Key(key);
  ui.Open(ui::Kind::Box, r);
  body();
  ui.Close();
}

void TextAndIcons(KitSectionCtx& c) {
  Card(c, "kit-text", "文字与图标", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    ui.Key("display");
    k.Text(ui, "128", {.Display = true});
    ui.Key("title-text");
    k.Text(ui, c.tr("标题"), {.Role = TextTitle});
    ui.Key("body-text");
    k.Text(ui, c.tr("正文"));
    ui.Key("caption-text");
    k.Text(ui, c.tr("说明文字"), {.Role = TextCaption, .Tone = ToneTertiary});
    Line(ui, "tones", [&] {
      ui.Key("secondary");
      k.Text(ui, c.tr("次要文字"), {.Role = TextSmall, .Tone = ToneSecondary});
      ui.Key("success");
      k.Text(ui, c.tr("已同步"), {.Role = TextSmall, .Tone = ToneSuccess, .Strong = true});
      ui.Key("error");
      k.Text(ui, c.tr("同步失败"), {.Role = TextSmall, .Tone = ToneError, .Strong = true});
      ui.Key("mono");
      k.Text(ui, "kivo --version", {.Role = TextSmall, .Mono = true});
    });
    // Every icon of the kit, in the secondary icon colour.
    ui::Style grid;
    // The width limit fits whole icons: 15 of 20 pixels with 14 gaps of 10 make 300 + 140 = 440,
    // so the sixteenth starts a new line.
    grid.axis = ui::Axis::Row;
    grid.wrap = true;
    grid.gap = 10;
    grid.max_width = 440;
    ui.Key("icons");
    ui.Open(ui::Kind::Box, grid);
    // Walks the kit's own glyph table, so an icon added there appears here with no change to this
    // page. The name goes into the key to tell the icons apart.
    for (const auto& [name, glyph] : IconGlyphs()) {
      ui.Key("icon-" + std::string(name));
      k.Icon(ui, name, 20, k.Color("foreground-icon-secondary"));
    }
    ui.Close();
    // A hint on hover, in the kit's look.
    ui::Style anchor;
    anchor.padding = ui::Edges::All(4);
    anchor.radius = ui::Corners::All(6);
    ui.Key("copy-anchor");
    // The interaction is kept because the hint is added only after the box is closed, and
    // WithTooltip needs to know what the pointer did to this box.
    ui::Interaction a = ui.Open(ui::Kind::Box, anchor);
    // Current() is the box just opened, so these settings belong between its Open and Close. The
    // label gives the bare icon a name in words.
    ui.Current().hit = true;
    ui.Current().label = c.tr("复制到剪贴板");
    k.Icon(ui, "copy", 18, k.Color("foreground-icon-secondary"));
    ui.Close();
    WithTooltip(k, ui, a, c.tr("复制到剪贴板"));
  });
}

void Buttons(KitSectionCtx& c) {
  Card(c, "kit-buttons", "按钮", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    // Both sizes run through the same code, so a variant added here shows up in the medium and the
    // small row alike. The button keys repeat in the two rows; the row key is what differs.
    for (int size : {SizeMedium, SizeSmall}) {
      Line(ui, size == SizeSmall ? "small" : "medium", [&] {
        // Adds one to the shared click counter for a button that reports activation in this pass.
        // Ten buttons feed it, five in each size; the ones in the rows below do not.
        auto count = [&](const ui::ButtonState& b) {
          if (b.activated) ++c.s.clicks;
        };
        ui.Key("primary");
        count(Button(k, ui, c.tr("保存"), {.Variant = ButtonPrimary, .Size = size}));
        ui.Key("secondary");
        count(Button(k, ui, c.tr("取消"), {.Variant = ButtonSecondary, .Size = size}));
        ui.Key("danger");
        count(Button(k, ui, c.tr("删除"), {.Variant = ButtonDanger, .Size = size, .Icon = "delete"}));
        ui.Key("quiet");
        count(Button(k, ui, "", {.Variant = ButtonQuiet, .Size = size, .Icon = "pin", .Label = c.tr("置顶")}));
        ui.Key("link");
        count(Button(k, ui, c.tr("了解更多"), {.Variant = ButtonLink, .Size = size}));
      });
    }
    Line(ui, "states", [&] {
      ui.Key("disabled");
      Button(k, ui, c.tr("保存"), {.Variant = ButtonPrimary, .Disabled = true});
      ui.Key("busy");
      // Busy follows the opposite of `still`, so a still page shows this button at rest. The sync
      // button in the toolbar does the same.
      Button(k, ui, c.tr("同步"), {.Variant = ButtonSecondary, .Busy = !c.s.still});
      ui.Key("remove");
      RemoveButton(k, ui, c.tr("移除标签"));
    });
    ui.Key("toolbar-title");
    k.Text(ui, c.tr("工具栏"), {.Role = TextSmall, .Tone = ToneSecondary});
    Line(ui, "toolbar", [&] {
      ui.Key("new");
      ToolbarQuietButton(k, ui, c.tr("新建"), {.Icon = "add", .Hint = "Ctrl+N"});
      ui.Key("search");
      ToolbarIconButton(k, ui, {.Icon = "search", .Label = c.tr("搜索")});
      ui.Key("filter");
      ToolbarIconButton(k, ui,
                        {.Icon = "filter", .Label = c.tr("筛选"), .Tinted = true, .Tint = k.Color("accent-500")});
      ui.Key("more");
      ToolbarIconButton(k, ui, {.Icon = "more", .Label = c.tr("更多"), .Disabled = true});
      ui.Key("sync");
      ToolbarIconButton(k, ui, {.Icon = "retry", .Label = c.tr("同步"), .Busy = !c.s.still});
      ui.Key("layout");
      // Bound to `view`, while the segmented control in the choices card is bound to `layout`, so
      // the two switch independently.
      SegmentedControl(k, ui,
                       {.Items = {{"list", c.tr("列表"), "list", true}, {"grid", c.tr("网格"), "grid", true}},
                        .Value = &c.s.view,
                        .Label = c.tr("视图"),
                        .Toolbar = true});
    });
  });
}

void Choices(KitSectionCtx& c) {
  Card(c, "kit-choices", "选择控件", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    ui.Key("checkbox");
    Checkbox(k, ui, &c.s.start_at_login, c.tr("开机时启动"), false, false);
    // One fixed width serves both the slider box and the select box, which keeps the two aligned
    // in the card.
    ui::Style w;
    w.width = 260;
    ui.Key("slider-box");
    ui.Open(ui::Kind::Box, w);
    Slider(k, ui, &c.s.volume, {.Label = c.tr("音量"), .Min = 0, .Max = 1});
    ui.Close();
    Line(ui, "compact", [&] {
      ui.Key("compact-label");
      k.Text(ui, c.tr("音量"), {.Role = TextSmall, .Tone = ToneSecondary});
      Slider(k, ui, &c.s.opacity, {.Label = c.tr("音量"), .Min = 0, .Max = 1, .Compact = true});
    });
    ui.Key("select-box");
    // The choice is stored in language_choice, which the settings card's select also edits. tr()
    // reads `language`, a separate field, so picking an entry here does not by itself translate
    // the page.
    ui.Open(ui::Kind::Box, w);
    // Language names are written in their own languages.
    Select(k, ui,
           {.Items = {{"zh-CN", "简体中文"}, {"en", "English"}, {"de", "Deutsch"}},
            .Value = &c.s.language_choice,
            .Label = c.tr("界面语言"),
            .Placeholder = c.tr("选择语言")});
    ui.Close();
    ui.Key("segmented");
    SegmentedControl(
        k, ui,
        {.Items = {{"list", c.tr("列表"), "list"}, {"grid", c.tr("网格"), "grid"}, {"table", c.tr("表格")}},
         .Value = &c.s.layout,
         .Label = c.tr("布局")});
  });
}

void Indicators(KitSectionCtx& c) {
  Card(c, "kit-indicators", "指示器与标签", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    ui::Style w;
    w.width = 260;
    w.gap = 8;
    ui.Key("progress");
    ui.Open(ui::Kind::Box, w);
    // ProgressBar takes the percentage by address, which lets the next call pass null for a bar
    // without a value. That second bar is left out of a still page.
    static const double kPercent = 62;
    ProgressBar(k, ui, c.tr("同步进度"), &kPercent);
    if (!c.s.still) ProgressBar(k, ui, c.tr("同步进度"), nullptr);
    ui.Close();
    // The only row here that asks for wrapping, through the last argument after the body.
    Line(
        ui, "tags",
        [&] {
          ui.Key("work");
          Tag(k, ui, c.tr("工作"), {.Color = "blue", .Suffix = "12"});
          ui.Key("personal");
          Tag(k, ui, c.tr("个人"), {.Color = "green"});
          ui.Key("project");
          Tag(k, ui, c.tr("项目"), {.Color = "orange", .RemoveLabel = c.tr("移除标签")});
          ui.Key("design");
          Tag(k, ui, c.tr("设计"), {.Color = "#7C3AED", .ClickLabel = c.tr("按此标签筛选")});
          ui.Key("new-tag");
          Tag(k, ui, c.tr("新标签"), {.Color = "gray", .Dashed = true});
        },
        true);
    Line(ui, "swatches", [&] {
      // SwatchColor is given colour names as well as a hex value, the same two forms the tags
      // above use.
      for (const char* name : {"", "blue", "lime", "orange", "purple", "#E11D48"}) {
        ui::Style dot;
        dot.width = dot.height = 10;
        // Half of the 10 pixel side, which makes the square a circle.
        dot.radius = ui::Corners::All(5);
        dot.background = SwatchColor(k, name);
        ui.Key(std::string("swatch-") + name);
        ui.Open(ui::Kind::Box, dot);
        // The dot carries no text or label, so it is marked as decoration for accessibility.
        ui.Current().role = "presentation";
        ui.Close();
      }
    });
    // Indexed directly by the kind's value in the two loops below, so the order must match the
    // kind constants and each value from KindText to KindFolder needs an entry. A kind added
    // inside that range needs its name added at the same place.
    static const char* kKinds[] = {"文本", "代码", "图片", "文件", "文件夹"};
    Line(ui, "badges", [&] {
      for (int kind = KindText; kind <= KindFolder; ++kind) {
        ui.Key("pill-" + std::to_string(kind));
        KindBadge(k, ui, kind, c.tr(kKinds[kind]), 1);
      }
    });
    // The same kinds and names as the row above, with 0 instead of 1 as the last argument, to
    // compare the two forms of the badge.
    Line(ui, "tiles", [&] {
      for (int kind = KindText; kind <= KindFolder; ++kind) {
        ui.Key("tile-" + std::to_string(kind));
        KindBadge(k, ui, kind, c.tr(kKinds[kind]), 0);
      }
    });
    ui.Key("advanced");
    // The open flag lives in the page state, so the section keeps its position from one draw to
    // the next.
    Disclosure(k, ui, c.tr("高级选项"), &c.s.advanced_open,
               [&] { k.Text(ui, c.tr("仅在需要时更改这些设置。"), {.Role = TextSmall, .Tone = ToneSecondary}); });
  });
}

void Panes(KitSectionCtx& c) {
  Card(c, "kit-panes", "面板与空状态", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    ui.Key("header");
    DetailHeader(k, ui, c.tr("置顶"), c.tr("置顶到列表顶部"), c.tr("删除"), [&] {
      ui.Key("kind");
      KindBadge(k, ui, KindText, c.tr("文本"), 1);
    });
    ui::Style w;
    w.width = 420;
    ui.Key("facts-box");
    ui.Open(ui::Kind::Box, w);
    FactList(k, ui, c.tr("详细信息"),
             {{"size", c.tr("大小"), "12 KB"},
              {"type", c.tr("类型"), c.tr("文本")},
              {"source", c.tr("来源"), "MacBook Pro"},
              {"hash", "BLAKE3", "9f2c…41ab", true}});
    ui.Close();
    // A fixed 420 by 260 frame gives the empty state an area to sit in, since the card itself
    // takes its size from its content.
    ui::Style box;
    box.width = 420;
    box.height = 260;
    box.radius = ui::Corners::All(12);
    box.background = k.workspaceCanvas();
    box.border_width = 1;
    box.border_color = k.dividerColor();
    ui.Key("empty-box");
    ui.Open(ui::Kind::Box, box);
    ui.Key("empty");
    ContentUnavailable(k, ui, "devices", c.tr("还没有设备"), c.tr("在另一台设备上登录同一账号后，它会出现在这里。"),
                       [&] {
                         ui.Key("add-device");
                         Button(k, ui, c.tr("添加设备"), {.Variant = ButtonPrimary, .Icon = "add"});
                       });
    ui.Close();
    ui.Open(ui::Kind::Box, w);
    ui.Key("announcement");
    // Open points into the page state, so once the flag is cleared the announcement stays closed
    // on later draws.
    Announcement(k, ui,
                 {.Open = &c.s.announcement_open,
                  .Title = c.tr("新版本可用"),
                  .Description = c.tr("更新后即可使用新的同步功能。"),
                  .Icon = "update",
                  .ActionLabel = c.tr("立即更新"),
                  .Dismissible = true,
                  .DismissLabel = c.tr("关闭")});
    ui.Close();
  });
}

void FieldsAndMenus(KitSectionCtx& c) {
  Card(c, "kit-fields", "字段与菜单", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    ui::Style w;
    w.width = 300;
    w.gap = 12;
    ui.Key("fields");
    ui.Open(ui::Kind::Box, w);
    ui.Key("port");
    // Five characters are enough for the highest port number, 65535.
    TextField(k, ui, {.Label = c.tr("端口"), .Value = &c.s.port, .Placeholder = "8080", .MaxLength = 5});
    ui.Key("passphrase");
    FormField(k, ui,
              {.Label = c.tr("口令"),
               .Value = &c.s.passphrase,
               .Secret = true,
               .RevealLabel = c.tr("显示口令"),
               .HideLabel = c.tr("隐藏口令"),
               .Hint = c.tr("至少 8 个字符")});
    ui.Key("code");
    CodeField(k, ui, {.Label = c.tr("配对码"), .Length = 6, .Value = &c.s.code});
    ui.Close();
    Line(ui, "menus", [&] {
      // The check marks are computed before the menu runs. If `sort` is "name" and "date" is
      // picked, this pass still has "name" checked; "date" is checked when the list is rebuilt on
      // the next draw.
      std::vector<MenuEntry> sort = {
          {.ID = "name", .Label = c.tr("名称"), .Checked = c.s.sort == "name"},
          {.ID = "date", .Label = c.tr("日期"), .Checked = c.s.sort == "date"},
          {.ID = "size", .Label = c.tr("大小"), .Checked = c.s.sort == "size"},
      };
      ui.Key("sort");
      MenuResult r = Menu(k, ui, {.Entries = sort, .Label = c.tr("排序"), .Icon = "list"});
      // Picked is empty when nothing was chosen in this pass; without the test, each such pass
      // would wipe the stored order. A choice here sets both the order and the last pick, whereas
      // the menu below sets only the last pick.
      if (!r.Picked.empty()) c.s.sort = c.s.picked = r.Picked;
      std::vector<MenuEntry> more = {
          {.ID = "copy", .Label = c.tr("复制"), .Icon = "copy", .Shortcut = "Ctrl+C"},
          {.ID = "send",
           .Label = c.tr("发送到"),
           .Icon = "send",
           .Children = {{.ID = "devices",
                         .Label = c.tr("设备"),
                         .Icon = "devices",
                         .Children = {{.ID = "phone", .Label = c.tr("手机"), .Icon = "phone"},
                                      {.ID = "tablet", .Label = c.tr("平板"), .Icon = "tablet"}}}}},
          {.ID = "export", .Label = c.tr("导出"), .Icon = "download", .Count = "3"},
          {.Separator = true},
          {.ID = "delete", .Label = c.tr("删除"), .Icon = "delete", .Destructive = true},
      };
      ui.Key("more-menu");
      MenuResult m = ToolbarIconMenu(k, ui, {.Entries = more, .Icon = "more", .Label = c.tr("更多")});
      if (!m.Picked.empty()) c.s.picked = m.Picked;
    });
  });
}

void Settings(KitSectionCtx& c) {
  Card(c, "kit-settings", "设置布局", [&] {
    const Kit& k = c.kit;
    ui::Ui& ui = c.ui;
    ui::Style w;
    w.width = 520;
    ui.Key("settings-box");
    ui.Open(ui::Kind::Box, w);
    ui.Key("settings-group");
    SettingsGroup(k, ui, c.tr("启动"), {}, c.tr("更改后立即生效。"), [&] {
      ui.Key("login-row");
      SettingsRow(k, ui, c.tr("开机时启动"), c.tr("登录后在后台启动 Kivo。"), false, {}, [&] {
        ui.Key("login-switch");
        // Edits the same start_at_login as the checkbox in the choices card. That card is drawn
        // earlier, so a change made here reaches it on the next draw.
        Checkbox(k, ui, &c.s.start_at_login, c.tr("开机时启动"), true, false);
      });
      ui.Key("language-row");
      SettingsRow(k, ui, c.tr("界面语言"), "", false, {}, [&] {
        ui::Style sw;
        sw.width = 180;
        ui.Open(ui::Kind::Box, sw);
        Select(k, ui,
               {.Items = {{"zh-CN", "简体中文"}, {"en", "English"}, {"de", "Deutsch"}},
                .Value = &c.s.language_choice,
                .Compact = true});
        ui.Close();
      });
    });
    ui.Close();
  });
}

}  // namespace

// The list order is the order of the cards on the page. A new section needs the KitSection
// signature and an entry here; KitPageView picks it up from the list. The vector is built on the
// first call and shared afterwards.
const std::vector<KitSection>& KitSections() {
  static const std::vector<KitSection> sections = {
      TextAndIcons,   Buttons,  Choices,          Indicators,       Panes,
      FieldsAndMenus, Settings, KitSearchSection, KitSheetsSection, KitDevicesSection, KitShellSection};
  return sections;
}

void KitPageView(ui::Ui& ui, KitPageState& s) {
  // Made anew on each call, so flipping `dark` takes effect at the next draw.
  Kit kit = For(s.dark);
  // Anything but "ja" falls back to "zh-cn", so an English page sets "zh-cn" too. It is set before
  // any text of this page is drawn.
  ui.text().SetDefaultLanguage(s.language == "ja" ? "ja" : "zh-cn");
  kit.ScaledUiRoot(
      ui,
      [&] {
        KitSectionCtx c{ui, kit, s};
        ui::Style sc;
        sc.grow = 1;
        // As in flexbox, a zero minimum lets the box be shorter than its content, so the cards
        // scroll inside it instead of stretching it.
        sc.min_height = 0;
        ui.Key("kit-page");
        Scroll(kit, ui, sc);
        ui::Style flow;
        flow.axis = ui::Axis::Row;
        flow.wrap = true;
        flow.gap = 16;
        flow.padding = ui::Edges::All(24);
        ui.Key("sections");
        ui.Open(ui::Kind::Box, flow);
        for (KitSection section : KitSections()) section(c);
        // Two closes follow: this one ends the flow, the next ends the box that Scroll left open.
        ui.Close();
        ui.Close();
      },
      s.scale);
}

}  // namespace kivo::kitgallery
