// The import wizard's stage bodies: what the workspace shows between its
// header and its footer for each stage of the run.

#include "app/desktop/internal/setupui/migration_bodies.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/setupui/migration_parts.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::setupui {
namespace {

using ui::Color;

// The stage bodies' card: a padded column in the card colours.
void panel(const SetupFrame& f, std::string_view key) {
  // The box opened here stays open on return. The caller adds its children and must end with one
  // Close of its own, after closing whatever it opened inside.
  ui::Style s;
  s.padding = ui::Edges::All(18);
  s.gap = 14;
  bordered(s, f.pal.card, f.pal.cardBorder, 12);
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, s);
}

// Takes the untranslated source text and runs it through f.tr itself, so callers pass the literal.
// A string that is already translated would go through the lookup twice.
void heading(const SetupFrame& f, std::string_view key, std::string_view source, float size = 14.5f) {
  text(f, key, f.tr(source), {.style = "headline-semibold", .size = size});
}

// Translates its source the same way heading does; the two are used as a pair inside a growColumn,
// title first.
void hint(const SetupFrame& f, std::string_view key, std::string_view source, float size = 12.2f) {
  text(f, key, f.tr(source), {.size = size, .color = f.kit.Color("text-secondary")});
}

// Lays the labels out two to a row. Six labels give rows starting at 0, 2 and 4, and four give
// rows at 0 and 2. The row start index is the row's key and the untranslated label is the cell's
// key, so keys do not change with the language. The list is copied to a vector because an
// initializer_list has no indexing.
void scopeGrid(const SetupFrame& f, std::string_view key, std::initializer_list<std::string_view> labels,
               bool included) {
  const SetupColors& p = f.pal;
  ui::Style grid;
  grid.gap = 7;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, grid);
  const std::vector<std::string_view> all(labels);
  for (size_t i = 0; i < all.size(); i += 2) {
    f.ui.Key(std::to_string(i));
    f.ui.Open(ui::Kind::Box, rowStyle(10));
    for (size_t j = i; j < i + 2; ++j) {
      ui::Style cell = rowStyle(6);
      // Equal grow with a zero minimum width lets the two cells split the row in half whatever
      // their label lengths, so the columns line up from row to row.
      cell.grow = 1;
      cell.min_width = 0;
      if (j >= all.size()) {  // an odd last label: the row's second half stays empty
        // The empty cell still has grow 1, so the last label keeps half the row instead of
        // stretching across it. This can happen only at j = i + 1, since the outer loop has
        // already checked i, so the break skips nothing.
        f.ui.Open(ui::Kind::Box, cell);
        f.ui.Close();
        break;
      }
      f.ui.Key(std::string(all[j]));
      f.ui.Open(ui::Kind::Box, cell);
      ui::Style mark;
      mark.width = mark.height = 15;
      mark.radius = ui::Corners::All(7.5f);
      mark.align_items = ui::Align::Center;
      mark.justify = ui::Align::Center;
      mark.shrink = 0;
      mark.background = included ? p.okBg : p.inset;
      f.ui.Key("mark");
      f.ui.Open(ui::Kind::Box, mark);
      // The tick or dash repeats what the column's head already says, so its box is marked as
      // presentation and the label carries the meaning.
      f.ui.Current().role = "presentation";
      text(f, "", included ? "✓" : "–",
           {.style = "caption-1-medium", .size = 9.5f, .color = included ? p.okFg : p.textMuted, .one_line = true});
      f.ui.Close();
      text(f, "label", f.tr(all[j]),
           {.size = 12.2f, .color = included ? f.kit.Color("text-primary") : p.textSub, .one_line = true});
      f.ui.Close();
    }
    f.ui.Close();
  }
  f.ui.Close();
}

// A tile beside texts: the caller draws the tile first, then the texts;
// the tile sits in the box's left padding, so the texts take the box's
// width and wrap at it (a growing text in a row is measured at its natural
// width, and its wrapped lines would run past the row).
int leadRow(const SetupFrame& f, float tile = 40, float gap = 12) {
  // The returned index is the one the next element will get, because it is read after the box is
  // opened. The tile therefore has to be the very next thing drawn; anything drawn in between
  // would be pinned in its place. With the defaults the texts start 52 from the left edge. The box
  // is left open for the caller to close.
  ui::Style s;
  s.padding.left = tile + gap;
  // The tile is positioned absolutely later and so adds no height of its own; without this
  // minimum, one short line of text would leave the box shorter than its tile.
  s.min_height = tile;
  f.ui.Open(ui::Kind::Box, s);
  return static_cast<int>(f.ui.elements().size());
}

// Places the tile drawn at `at` in its box's padding.
void pinLead(const SetupFrame& f, int at, float left = 0, float top = 0) {
  // Taking the tile out of the flow is what lets the texts start at the top of the box instead of
  // below it. The offsets count from the box's edge, not from inside its padding.
  ui::Style& st = f.ui.ElementAt(at).style;
  st.absolute = true;
  st.left = left;
  st.top = top;
}

// One column of the scope card: its head with a pill, its grid, and a
// foot note pushed to the bottom.
void scopeColumn(const SetupFrame& f, bool included) {
  const SetupColors& p = f.pal;
  ui::Style col;
  col.grow = 1;
  // A zero minimum lets the column shrink below its text's natural width, so a long foot note
  // wraps and the two columns stay equally wide.
  col.min_width = 0;
  col.padding = ui::Edges::XY(15, 13);
  col.gap = 10;
  if (!included) col.background = p.cardSubtle;
  f.ui.Key(included ? "included" : "excluded");
  f.ui.Open(ui::Kind::Box, col);
  f.ui.Open(ui::Kind::Box, rowStyle(0));
  text(f, "", f.tr(included ? "将会导入" : "不会导入"), {.style = "caption-1-medium", .size = 12.5f, .color = p.textSub});
  f.ui.Spacer();
  if (included) {
    statusPill(f, "inc-pill", f.tr("历史与偏好"), Tone::Success, true);
  } else {
    statusPill(f, "exc-pill", f.tr("需重新建立"), Tone::Neutral, false);
  }
  f.ui.Close();
  if (included) {
    scopeGrid(f, "inc-grid", {"文本与 HTML", "图片", "文件", "标签及关联", "收藏", "兼容的设置"}, true);
  } else {
    scopeGrid(f, "exc-grid", {"设备身份", "设备信任", "不兼容设置", "旧版同步配置"}, false);
    // The excluded grid has two rows and the included one three, while the card stretches both
    // columns to one height. The spacer takes up the spare row, so both foot notes sit level.
    f.ui.Spacer();
  }
  line(f, false);
  ui::Style foot;
  // Room for the 13 wide icon and a gap of 6, so the note's text, including wrapped lines, starts
  // at 19.
  foot.padding.left = 13 + 6;
  foot.min_height = 14;
  f.ui.Open(ui::Kind::Box, foot);
  icon(f, included ? "shield" : "devices", 13, p.textMuted);
  pinLead(f, f.ui.CurrentIndex(), 0, 1);
  text(f, "", f.tr(included ? "只读 v1 数据，不修改也不删除旧文件" : "其他设备需升级到 v2 后重新配对"),
       {.size = 11.2f, .color = p.textMuted});
  f.ui.Close();
  f.ui.Close();
}

// Label and value arrive already translated, unlike statTile, which translates its own label. Both
// stay on one line, and the zero minimum width lets neighbouring tiles share the row evenly.
void safetyTile(const SetupFrame& f, std::string_view key, std::string label, std::string value, bool mono) {
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.padding = ui::Edges::XY(11, 9);
  s.gap = 2;
  bordered(s, f.pal.cardSubtle, f.pal.sep, 9);
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, s);
  text(f, "label", std::move(label), {.size = 11, .color = f.pal.textMuted, .one_line = true});
  text(f, "value", std::move(value), {.style = "caption-1-medium", .size = 12.5f, .mono = mono, .one_line = true});
  f.ui.Close();
}

// The untranslated label serves as the key and as the source for f.tr, so two tiles in one row
// need different labels. The highlight is also recorded as the element's checked state, so it does
// not rest on colour alone.
void statTile(const SetupFrame& f, std::string_view label, int64_t value, bool highlight) {
  const SetupColors& p = f.pal;
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.padding = ui::Edges::XY(14, 12);
  s.gap = 3;
  bordered(s, p.card, highlight ? p.okEdge : p.cardBorder, 10);
  f.ui.Key(std::string(label));
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().checked = highlight;
  text(f, "value", std::to_string(value),
       {.style = "title-2-medium", .size = 21, .color = highlight ? p.okFg : f.kit.Color("text-primary"), .mono = true});
  text(f, "label", f.tr(label), {.size = 11.5f, .color = f.kit.Color("text-secondary"), .one_line = true});
  f.ui.Close();
}

}  // namespace

// Draws three cards one below the other with no panel around them: the source directory, the
// scope, and the reminder to quit v1. It also serves the invalid stage, where the source card
// changes colour and pill while the other two stay the same.
void confirmBody(const SetupFrame& f, const Actions& a) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const bool invalid = m.Stage == "invalid";
  ui::Style card;
  // The error strip below has a square background that runs to the card's edges; clipping keeps it
  // inside the rounded corners.
  card.clip = true;
  bordered(card, p.card, invalid ? p.errEdge : p.cardBorder, 12);
  f.ui.Key("source");
  f.ui.Open(ui::Kind::Box, card);
  ui::Style r = rowStyle(12);
  r.padding = ui::Edges::XY(14, 12);
  f.ui.Key("source-row");
  f.ui.Open(ui::Kind::Box, r);
  iconTile(f, "folder-ic", "folder", 34, 8, 16, invalid ? p.errBg : p.inset, invalid ? p.errFg : p.textSub);
  growColumn(f, 3);
  f.ui.Open(ui::Kind::Box, rowStyle(7));
  text(f, "source-label", f.tr("v1 数据目录"), {.style = "caption-1-medium", .size = 13});
  if (invalid) {
    statusPill(f, "src-bad", f.tr("不受支持"), Tone::Danger, true);
  } else {
    statusPill(f, "src-ok", f.tr("结构有效"), Tone::Success, true);
  }
  f.ui.Close();
  text(f, "path", m.Source, {.size = 11.8f, .color = p.textSub, .mono = true, .one_line = true});
  f.ui.Close();
  compactSecondaryButton(f, "pick", f.tr("选择其他目录"), m.Entering, a.Pick);
  f.ui.Close();
  // Tests the message, not the stage: an invalid stage with an empty message shows just the red
  // card and pill, and a message in another stage still gets its strip.
  if (!m.Error.empty()) {
    ui::Style e;
    // The edges run top, right, bottom, left. The left one is the 14 inset, the 14 wide icon and a
    // gap of 7, so the text starts at 35.
    e.padding = ui::Edges{9, 14, 9, 14 + 14 + 7};
    e.background = p.errBg;
    e.border_width = 1;
    e.border_color = p.errEdge;
    f.ui.Key("invalid");
    f.ui.Open(ui::Kind::Box, e);
    icon(f, "info", 14, p.errFg);
    pinLead(f, f.ui.CurrentIndex(), 14, 10);
    text(f, "text", f.tr(m.Error), {.size = 11.8f, .color = p.errFg});
    f.ui.Close();
  }
  f.ui.Close();

  // Stretch gives both columns the height of the taller one, which the spacer in scopeColumn
  // relies on. The clip keeps the excluded column's own background inside the rounded corners.
  ui::Style scope = rowStyle(0, ui::Align::Stretch);
  scope.clip = true;
  bordered(scope, p.card, p.cardBorder, 12);
  f.ui.Key("scope");
  f.ui.Open(ui::Kind::Box, scope);
  scopeColumn(f, true);
  line(f, true);
  scopeColumn(f, false);
  f.ui.Close();

  setupNoteCard(f, "quit-v1", Tone::Warning, "info", f.tr("开始前，请先退出 Kivo v1。"),
                f.tr("应用不会自动退出旧版进程；若 v1 仍在运行并回收文件，可能导致个别附件缺失。"));
}


// Takes no Actions, so this body offers no control of its own and just explains the state. The two
// Close calls after the hint end the text column and the lead row; the last one ends the panel.
void conflictBody(const SetupFrame& f) {
  panel(f, "conflict");
  const int tile = leadRow(f);
  iconTile(f, "tile", "lock", 40, 10, 18, f.pal.errBg, f.pal.errFg);
  pinLead(f, tile);
  growColumn(f, 4);
  heading(f, "heading", "另一个 kivo 服务正在使用目标数据目录");
  hint(f, "hint", "离线迁移需要独占目标目录锁。请先手动停止正在运行的独立 kivo 服务，然后重试。应用不会自动终止独立服务。");
  f.ui.Close();
  f.ui.Close();
  setupNoteCard(f, "no-credential", Tone::Accent, "shield", f.tr("安全边界"),
                f.tr("本次预检在读取系统凭据前已中止，没有读取凭据，也没有导入任何记录。"));
  f.ui.Close();
}

// Uses the same panel key as passwordBody and progressBody. The source directory tile appears only
// when the model has a path.
void credentialsBody(const SetupFrame& f) {
  const SetupColors& p = f.pal;
  panel(f, "progress-panel");
  const int tile = leadRow(f);
  ui::Style box;
  box.width = box.height = 40;
  box.shrink = 0;
  box.align_items = ui::Align::Center;
  box.justify = ui::Align::Center;
  bordered(box, p.accentSoft, p.accentEdge, 10);
  f.ui.Key("spin");
  f.ui.Open(ui::Kind::Box, box);
  ui::Spinner(f.ui, 18, p.accentInk);
  f.ui.Close();
  // The index was taken before the spinner's box was opened, so it names that box and not the
  // spinner inside it. Pinning the box moves both together.
  pinLead(f, tile);
  growColumn(f, 4);
  heading(f, "credentials", "正在读取系统凭据");
  hint(f, "credential-hint", "系统可能请求访问 Kivo 凭据。请在系统窗口中允许访问。");
  f.ui.Close();
  f.ui.Close();
  if (!f.m.Source.empty()) {
    // This style hides the integer of the same name above, which has done its work once pinLead
    // has run.
    ui::Style tile;
    tile.padding = ui::Edges::XY(12, 10);
    tile.gap = 2;
    bordered(tile, p.cardSubtle, p.sep, 9);
    f.ui.Key("src-tile");
    f.ui.Open(ui::Kind::Box, tile);
    text(f, "", f.tr("正在解锁源目录"), {.size = 11, .color = f.kit.Color("text-tertiary")});
    text(f, "path", f.m.Source, {.size = 11.8f, .mono = true, .one_line = true});
    f.ui.Close();
  }
  f.ui.Close();
}

// The field writes straight into the buffer owned by fields, and the callback that starts the run
// receives no passphrase argument. The link beside the heading calls a.Start instead, to try the
// system credential again without a passphrase.
void passwordBody(const SetupFrame& f, const Actions& a, Fields& fields) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  panel(f, "progress-panel");
  const int tile = leadRow(f);
  iconTile(f, "tile", "lock", 40, 10, 18, p.warnPillBg, p.warnFg);
  pinLead(f, tile);
  growColumn(f, 3);
  f.ui.Open(ui::Kind::Box, rowStyle(8));
  heading(f, "password-heading", "输入 v1 口令以继续");
  f.ui.Spacer();
  actionButton(f, "retry-cred", f.tr("重试系统凭据"), ActionLook{.Variant = desktopkit::ButtonLink, .Size = 1},
               m.Entering, a.Start);
  f.ui.Close();
  hint(f, "password-hint", "系统凭据无法解锁 v1 数据。请输入旧版口令。口令只用于本次解锁，不会保存。", 12);
  f.ui.Close();
  f.ui.Close();
  // The input edits the passphrase in the room Fields reserved: its length
  // is capped so typing never moves it to a new buffer and leaves the old
  // one unwiped.
  const int first = static_cast<int>(f.ui.elements().size());
  f.ui.Key("passphrase");
  // UTF-8 needs at most four bytes for a code point, so a limit of a quarter of the byte size fits
  // even when each character typed is of the longest kind. The integer division rounds down, which
  // keeps the result within the reserve.
  auto field = desktopkit::TextField(f.kit, f.ui,
                                     {.Label = f.tr("v1 口令"),
                                      .Value = fields.Passphrase(),
                                      .MaxLength = static_cast<int>(kMaxPassphraseBytes / 4),
                                      .Password = true,
                                      .AutoFocus = true,
                                      .Disabled = m.Entering,
                                      .Error = m.Error.empty() ? std::string() : f.tr(m.Error)});
  // Whatever in the field would show the passphrase itself is a secret to
  // the element dump.
  const std::string& typed = *fields.Passphrase();
  // Starts at the index taken just before the field was drawn, so the scan covers what the field
  // added and nothing earlier. The empty check matters because find with an empty string matches
  // at position 0 in any string and would mark the whole field secret. It must run after the field
  // is drawn, when its elements hold this frame's text.
  for (size_t i = static_cast<size_t>(first); !typed.empty() && i < f.ui.elements().size(); ++i) {
    ui::Element& e = f.ui.ElementAt(static_cast<int>(i));
    if (e.value.find(typed) != std::string::npos || e.text.find(typed) != std::string::npos) e.secret = true;
  }
  text(f, "passphrase-hint", f.tr("口令仅在内存中用于本次解密，绝不进入命令参数、环境变量、磁盘或日志。"),
       {.size = 11.5f, .color = p.textMuted});
  f.ui.Close();
  // Acts after the panel is closed, so the callback cannot interrupt a half-built tree. An empty
  // passphrase is ignored, and so is a submit while m.Entering is set, which keeps a second Enter
  // from starting another run.
  if (field.Submitted && !typed.empty() && !m.Entering && a.StartWithPassphrase) a.StartWithPassphrase();
}

// What is shown comes mostly from ProgressLookFor, which turns the model into flags, texts and
// numbers; the processed and total counts are read from the model directly. Change how a state is
// judged there, so that the track, tile, bar and counts stay in agreement.
void progressBody(const SetupFrame& f) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const ProgressLook look = ProgressLookFor(m);
  const Color secondary = f.kit.Color("text-secondary"), tertiary = f.kit.Color("text-tertiary");
  const Color primary = f.kit.Color("text-primary");
  ui::Style card;
  card.padding = ui::Edges::All(18);
  card.gap = 13;
  bordered(card, p.card, p.cardBorder, 12);
  f.ui.Key("progress-panel");
  f.ui.Open(ui::Kind::Box, card);

  ui::Style track = rowStyle(8);
  track.padding = ui::Edges::XY(12, 8);
  bordered(track, p.cardSubtle, p.sep, 9);
  f.ui.Key("phase-track");
  f.ui.Open(ui::Kind::Box, track);
  text(f, "one", std::string(look.verifying ? "✓" : "1.") + " " + f.tr("导入记录"),
       {.style = look.verifying ? "caption-1-regular" : "caption-1-medium",
        .size = 11.8f,
        .color = look.verifying ? p.okFg : primary});
  text(f, "arrow", "→", {.size = 11, .color = tertiary});
  // A stop during verification leaves step one ticked, since the import had finished, but dims
  // step two because it is no longer moving forward.
  const bool second = look.verifying && !look.stopping;
  text(f, "two", "2. " + f.tr("重开校验"),
       {.style = second ? "caption-1-medium" : "caption-1-regular", .size = 11.8f, .color = second ? primary : tertiary});
  f.ui.Close();

  const int tile = leadRow(f);
  // Stopping is tested first because it can be true together with verifying, and then it must win.
  // The bar's fill colour below follows the same order.
  if (look.stopping) {
    iconTile(f, "tile", "remove", 40, 10, 18, f.kit.Color("background-tertiary-default"), secondary);
  } else if (look.verifying) {
    iconTile(f, "tile", "shield", 40, 10, 18, p.okBg, p.okFg);
  } else {
    iconTile(f, "tile", "download", 40, 10, 18, p.accentSoft, p.accentInk);
  }
  pinLead(f, tile);
  growColumn(f, 3);
  f.ui.Open(ui::Kind::Box, rowStyle(7));
  ui::Spinner(f.ui, 14, secondary);
  text(f, "phase", f.tr(look.title), {.style = "headline-semibold", .size = 14.5f});
  f.ui.Close();
  text(f, "phase-hint", f.tr(look.hint), {.size = 12, .color = secondary});
  f.ui.Close();
  f.ui.Close();

  ui::Style wrap;
  wrap.gap = 7;
  f.ui.Key("bar-wrap");
  f.ui.Open(ui::Kind::Box, wrap);
  // The kit's bar, in this card's height and fill.
  const int bar = static_cast<int>(f.ui.elements().size());
  double percent = look.fraction * 100;
  f.ui.Key("progress");
  // A negative fraction means there is no known share, and the bar gets a null pointer instead of
  // a number. Otherwise 0.42 is passed as 42. The pointer is to a local, which is alive for the
  // length of the call.
  desktopkit::ProgressBar(f.kit, f.ui, f.tr(look.title), look.fraction < 0 ? nullptr : &percent);
  {
    // Relies on ProgressBar adding its track first and its fill directly after, at bar and bar +
    // 1. If the kit puts another element before or between them, these lines restyle the wrong
    // one. The 3.5 radius is half the height of 7, which gives round ends.
    ui::Element& t = f.ui.ElementAt(bar);
    t.style.height = 7;
    t.style.radius = ui::Corners::All(3.5f);
    ui::Element& fill = f.ui.ElementAt(bar + 1);
    fill.style.radius = ui::Corners::All(3.5f);
    fill.style.background = look.stopping    ? tertiary
                            : look.verifying ? p.okDot
                                             : f.kit.Color("accent-500");
  }
  f.ui.Open(ui::Kind::Box, rowStyle(0));
  text(f, "count",
       i18nFill(f, look.verifying ? "已校验 %d / %d 条" : "已处理 %d / %d 条", {m.Progress.processed, m.Progress.total}),
       {.size = 12, .color = secondary, .mono = true});
  f.ui.Spacer();
  // Checked apart from the fraction: a negative percent drops this text, while the count on the
  // left stays.
  if (look.percent >= 0) {
    text(f, "pct", FillCounts("%d%%", {look.percent}),
         {.style = "caption-1-medium", .size = 12, .color = secondary, .mono = true});
  }
  f.ui.Close();
  f.ui.Close();

  f.ui.Key("safety-tiles");
  f.ui.Open(ui::Kind::Box, rowStyle(10));
  safetyTile(f, "tile-commit", f.tr("已安全提交（中断不丢失）"), i18nFill(f, "%d 条", {look.committed}), true);
  safetyTile(f, "tile-bound", f.tr("运行边界"), f.tr("离线独占 · 不写剪贴板"), false);
  f.ui.Close();
  f.ui.Close();
}

// Reads the finished report and the stage. The stage picks the head's wording and colours, while
// the figures, chips and notes below depend on the report's counts, so a cancelled or failed run
// still shows what it achieved.
void resultBody(const SetupFrame& f) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const v1migration::Report& r = m.Report;
  const Color card = p.card;
  // The title and lead are views of string literals, which live as long as the program, so copying
  // the struct is fine. They hold source text; heading and hint translate it.
  struct Case {
    desktopkit::IconName icon;
    Color tile, glyph, bg, edge;
    std::string_view title, lead;
  } c;
  if (m.Stage == "complete") {
    // With 0 imported and 40 skipped the lead says nothing new was needed. With 0 and 0, or with
    // at least one new record, it is the general success text.
    c = {"shield", p.okBg, p.okFg, ui::MixOklab(p.okBg, card, 0.68), p.okEdge, "迁移完成",
         r.imported == 0 && r.skipped >= 1 ? "没有新的记录需要导入。此前导入的记录均安然保留在历史中。"
                                           : "所有支持的历史记录、标签、收藏与兼容设置都已导入并通过校验。"};
  } else if (m.Stage == "partial") {
    c = {"info", p.warnPillBg, p.warnFg, ui::MixOklab(p.warnBg, card, 0.35), p.warnEdge, "部分数据未能导入",
         "已导入的记录可以正常使用。问题记录可在重试时再次处理。"};
  } else if (m.Stage == "cancelled") {
    c = {"remove", f.kit.Color("background-tertiary-default"), f.kit.Color("text-secondary"), card, p.cardBorder,
         "迁移已停止", "已提交的记录已保留并可在历史中使用。继续迁移时会自动跳过它们。"};
  } else {
    // Catches any stage not named above, so a new stage that ends in this body reads as a failure
    // until it gets its own branch.
    c = {"dismiss", p.errBg, p.errFg, ui::MixOklab(p.errBg, card, 0.45), p.errEdge, "迁移未完成",
         "已提交的记录不会回滚，仍可在历史中使用。重试会跳过它们。"};
  }
  ui::Style head;
  // The same layout as leadRow, but the box has padding of its own: 16 inset, 42 tile and 13 gap
  // put the texts at 71. The minimum height is 72, the tile with 15 above and below. The offsets
  // given to pinLead must match the 16 and 15 here.
  head.padding = ui::Edges{15, 16, 15, 16 + 42 + 13};
  head.min_height = 15 + 42 + 15;
  bordered(head, c.bg, c.edge, 12);
  f.ui.Key("result");
  f.ui.Open(ui::Kind::Box, head);
  const int tile = static_cast<int>(f.ui.elements().size());
  iconTile(f, "tile", c.icon, 42, 11, 20, c.tile, c.glyph);
  pinLead(f, tile, 16, 15);
  growColumn(f, 3);
  heading(f, "title", c.title, 16);
  hint(f, "lead", c.lead);
  f.ui.Close();
  f.ui.Close();

  // Either count is enough, so a run that imported no shortcuts but skipped two still says so.
  if (r.shortcuts_imported > 0 || r.shortcuts_skipped > 0) {
    text(f, "shortcut-migration",
         i18nFill(f, "已导入 %d 个快捷键，跳过 %d 个不支持的绑定。", {r.shortcuts_imported, r.shortcuts_skipped}),
         {.color = f.kit.Color("text-secondary")});
  }

  f.ui.Key("primary-stats");
  f.ui.Open(ui::Kind::Box, rowStyle(10, ui::Align::Stretch));
  const bool complete = m.Stage == "complete";
  // At most one tile is highlighted, and only on a complete run. With new records it is this one;
  // with 0 imported and 40 verified it is the verified tile, so a repeat run still shows a
  // positive figure.
  statTile(f, "本次新导入", r.imported, complete && r.imported > 0);
  statTile(f, "此前已导入", r.skipped, false);
  statTile(f, "已校验", r.verified, complete && r.imported == 0 && r.verified > 0);
  f.ui.Close();

  const std::vector<IssueItem> issues = IssueItemsFor(r);
  if (!issues.empty()) {
    ui::Style strip = rowStyle(8);
    // Lets chips that do not fit move to a new line instead of being squeezed into one row.
    strip.wrap = true;
    f.ui.Key("issue-strip");
    f.ui.Open(ui::Kind::Box, strip);
    for (const IssueItem& it : issues) {
      ui::Style chip = rowStyle(6);
      chip.padding = ui::Edges::XY(11, 6);
      bordered(chip, it.critical ? p.errBg : p.warnBg, it.critical ? p.errEdge : p.warnEdge, 9);
      const Color ink = it.critical ? p.errFg : p.warnFg;
      f.ui.Key(std::string(it.label));
      f.ui.Open(ui::Kind::Box, chip);
      // Marks the chip's severity on the element as well as in its colours.
      f.ui.Current().invalid = it.critical;
      text(f, "count", std::to_string(it.count), {.style = "caption-1-medium", .size = 13, .color = ink, .mono = true});
      text(f, "label", f.tr(it.label), {.style = "caption-1-medium", .size = 11.8f, .color = ink});
      f.ui.Close();
    }
    f.ui.Close();
  }
  // Tests its own count, so the note can appear whether or not the issue strip above was drawn.
  // The empty argument is the title: this card has just the body text.
  if (r.missing_parts > 0) {
    setupNoteCard(f, "missing-note", Tone::Accent, "info", "",
                  f.tr("缺失内容是记录中丢失的图片或文件附件。它与失败记录分开计数。"));
  }
}

}  // namespace kivo::setupui
