/*
 * Builds the card anew from the record on each call and keeps nothing between frames.
 * renderVideoPreview opens the card box and adds the hero, the optional file list, the fact cells
 * and the footer, in that order. Nesting comes from paired Open and Close calls, and a Key call
 * names the element that is made next, so the order of these calls is the layout. The drawn card
 * and the copied summary share the helpers that choose the name and decide that a clip is silent,
 * so the two agree.
 */
#include "app/desktop/internal/desktopui/history/history_video_card.h"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;
using ui::Color;

// Stands in a fact cell for a value the record does not know.
constexpr std::string_view kDash = "—";
// Names past this bound are left out of the list without a mark.
constexpr size_t kFileRows = 6;

// An unset has_audio means unknown and does not count as silent; only a known false does. Callers
// ask this before they look at audio_codec, so a record with has_audio false and codec "AAC" still
// reads as having no audio.
bool silent(const builtinpreview::VideoPreview& p) { return p.has_audio.has_value() && !*p.has_audio; }

// The record's own file name wins; the entry's title is the fallback for an empty one.
std::string nameOf(const frameContext& v, const entry& e, const builtinpreview::VideoPreview& p) {
  return p.filename.empty() ? entryTitle(v, e) : p.filename;
}

// `colours` holds the fill first and the text colour second. The key goes to the box while the
// text inside is keyed "l" in each pill, so a lookup has to start from the pill.
void pill(ui::Ui& ui, std::string_view key, std::string label, std::pair<Color, Color> colours) {
  ui::Style box;
  box.padding = ui::Edges::XY(6, 2);
  box.radius = ui::Corners::All(4.5f);
  box.background = colours.first;
  box.shrink = 0;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, box);
  historyText(ui, "l", std::move(label), 10, 600, colours.second, true, false);
  ui.Close();
}

// `label` is an untranslated key that factCell passes to tr, while `value` is drawn as it stands.
// `weight` counts in the one-row layout only.
struct cell {
  std::string_view key, label;
  std::string value;
  float weight;
};

// With basis, width and min_width at 0, the cells of a row share its width by `weight` alone, so a
// long codec name cannot widen its cell. The weight is a parameter because the drawer layout
// ignores the cell's own.
void factCell(ui::Ui& ui, const Kit& kit, const frameContext& v, const cell& c, float weight, bool rightBorder,
              Color border) {
  ui::Style s;
  s.grow = weight;
  s.basis = 0;
  s.width = 0;
  s.min_width = 0;
  s.padding = ui::Edges::XY(12, 9);
  s.gap = 2;
  ui.Key(std::string(c.key));
  ui.Open(ui::Kind::Box, bordered(s, border, false, rightBorder));
  historyText(ui, "k", v.tr(c.label), 10.5f, 400, kit.Color("text-tertiary"), true, false);
  historyText(ui, "v", c.value, 12, 600, kit.Color("text-primary"), true, false);
  ui.Close();
}

// `body` runs between Open and Close, which makes the cells it adds children of this row. Stretch
// gives them one height, so the border between them spans the whole row.
void cellRow(ui::Ui& ui, std::string_view key, Color border, bool top, const std::function<void()>& body) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Stretch;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, bordered(row, border, top, false));
  body();
  ui.Close();
}

// Adds the aspect frame at the left and, beside it, a growing column with the title row above the
// pills.
void hero(ui::Ui& ui, const Kit& kit, const frameContext& v, const entry& e, const builtinpreview::VideoPreview& p,
          const previewPalette& pal) {
  const auto purple = desktopkit::TagTint(kit, "purple");
  ui::Style row = rowStyle(13);
  row.padding = ui::Edges::XY(15, 14);
  ui.Key("hero");
  ui.Open(ui::Kind::Box, row);

  ui::Style frame;
  frame.width = 64;
  frame.height = 48;
  frame.radius = ui::Corners::All(9);
  frame.background = pal.insetBg;
  frame.border_width = 1;
  frame.border_color = pal.border;
  frame.align_items = frame.justify = ui::Align::Center;
  frame.gap = 2;
  frame.shrink = 0;
  ui.Key("aspect-frame");
  ui.Open(ui::Kind::Box, frame);
  ui.Current().role = "presentation";
  ui::Style sil;
  // The shape shows orientation only, not the exact ratio. In the 48 high frame the portrait shape
  // leaves 48 - 30 - 2 = 16, less the border, for the ratio text.
  sil.width = p.Portrait() ? 19 : 40;
  sil.height = p.Portrait() ? 30 : 24;
  sil.radius = ui::Corners::All(4);
  sil.background = purple.first;
  sil.border_width = 1.2f;
  sil.border_color = purple.second;
  sil.align_items = sil.justify = ui::Align::Center;
  sil.shrink = 0;
  ui.Key("silhouette");
  ui.Open(ui::Kind::Box, sil);
  ui::Style play;
  play.width = play.height = 10;
  play.shrink = 0;
  ui.Key("play");
  ui.Open(ui::Kind::Box, play);
  const Color mark = purple.second;
  // The colour is captured by value, so the stored callback does not depend on this function's
  // locals. The triangle's points are offsets within the 10 x 10 box, with the tip at half its
  // height.
  ui.Current().draw = [mark](ui::Painter& pt, const ui::Rect& r) {
    cairo_t* cr = pt.cairo();
    cairo_save(cr);
    cairo_move_to(cr, r.x + 2.5, r.y + 1.5);
    cairo_line_to(cr, r.x + 8.5, r.y + 5);
    cairo_line_to(cr, r.x + 2.5, r.y + 8.5);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, mark.r / 255.0, mark.g / 255.0, mark.b / 255.0, mark.a / 255.0);
    cairo_fill(cr);
    cairo_restore(cr);
  };
  // Packs the colour, red in the highest byte and alpha in the lowest, so another tint gives
  // another key. If the drawing comes to depend on more than its rectangle and this colour, that
  // input belongs in the key too.
  ui.Current().paint_key = (uint64_t{mark.r} << 24) | (uint64_t{mark.g} << 16) | (uint64_t{mark.b} << 8) | mark.a;
  ui.Close();
  ui.Close();
  historyText(ui, "ratio", p.AspectLabel(), 8.5f, 700, kit.Color("text-tertiary"), true, true);
  ui.Close();

  ui.Key("main");
  ui.Open(ui::Kind::Box, growColumn(5));
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, rowStyle(8));
  desktopkit::TextOptions o;
  o.Role = desktopkit::TextSmall;
  o.Strong = true;
  o.SingleLine = true;
  // The name takes the spare width and may shrink to nothing, while the duration box has shrink 0
  // and keeps its size beside a long name.
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("name");
  kit.Text(ui, nameOf(v, e, p), o, grow);
  const std::string duration = p.FormatDuration();
  if (!duration.empty()) {
    ui::Style box = outlinedStyle(pal.insetBg, pal.border, 7, ui::Edges::XY(8, 3));
    box.shrink = 0;
    ui.Key("dur-box");
    ui.Open(ui::Kind::Box, box);
    historyText(ui, "dur", duration, 13.5f, 700, kit.Color("text-primary"), true, true);
    ui.Close();
  }
  ui.Close();

  ui::Style pills = rowStyle(5);
  ui.Key("pills");
  ui.Open(ui::Kind::Box, pills);
  const std::pair<Color, Color> neutral{kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
  pill(ui, "cont", p.container, purple);
  // A frame rate without a tier gets no pill; the "dim" cell still shows it. A 1080 x 1920 clip at
  // 30 fps reads "1080p · 30fps".
  if (const std::string tier = p.ResolutionTier(); !tier.empty())
    pill(ui, "res", p.fps > 0 ? fmt::format("{} · {}fps", tier, p.fps) : tier, neutral);
  if (p.Portrait()) pill(ui, "portrait", v.tr("竖屏"), desktopkit::TagTint(kit, "blue"));
  if (silent(p)) pill(ui, "muted", v.tr("无音轨"), neutral);
  if (p.file_count >= 2) {
    // The count replaces the "%d" inside the translated text, so each language can place it
    // freely. A translation without "%d" is shown unchanged.
    std::string multi = v.tr("%d 个文件");
    if (size_t at = multi.find("%d"); at != std::string::npos) multi.replace(at, 2, std::to_string(p.file_count));
    pill(ui, "multi", multi, neutral);
  }
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

// Trimming covers '\r', so CRLF text gives clean names. The pieces are copied, so the result does
// not depend on the lifetime of `text`.
std::vector<std::string> nonEmptyTrimmedLines(std::string_view text) {
  std::vector<std::string> out;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  size_t start = 0;
  // The last piece has no line feed, so `end` becomes the size and `start` then passes it, which
  // ends the loop. Empty text makes one pass with an empty piece and yields nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// The size needs both dimensions: width 1920 with height 0 and 24 fps gives "24 fps", not half a
// size.
std::string videoSizeValue(const builtinpreview::VideoPreview& p) {
  if (p.width >= 1 && p.height >= 1) {
    std::string s = fmt::format("{} × {}", p.width, p.height);
    if (p.fps >= 1) s += fmt::format(" · {} fps", p.fps);
    return s;
  }
  if (p.fps > 0) return fmt::format("{} fps", p.fps);
  return std::string(kDash);
}

// Unknown facts go in as empty strings, which joinParts leaves out. Size and rate are written
// tighter than in the cells: "1920x1080" and "30fps" here, "1920 × 1080 · 30 fps" there.
std::string videoPreviewCopySummary(const frameContext& v, const entry& e, const builtinpreview::VideoPreview& p) {
  const std::string parts = joinParts({
      p.container,
      p.FormatDuration(),
      p.width > 0 && p.height > 0 ? fmt::format("{}x{}", p.width, p.height) : std::string(),
      p.fps > 0 ? fmt::format("{}fps", p.fps) : std::string(),
      p.video_codec,
      silent(p) ? v.tr("无音轨") : p.audio_codec,
      p.FormatBitrate(),
  });
  const std::string name = nameOf(v, e, p);
  return parts.empty() ? name : fmt::format("{} ({})", name, parts);
}

// The list comes from the entry's text and the rest mainly from the record, so the number of rows
// need not match file_count.
void renderVideoPreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const copyToClipboard& copy, const entry& e,
                        const builtinpreview::VideoPreview& p, const previewPalette& pal, bool drawer) {
  ui::Style card = previewCardStyle(pal.cardBg, pal.border);
  ui.Key("video-preview");
  ui.Open(ui::Kind::Box, card);
  hero(ui, kit, v, e, p, pal);

  // A clip of one file needs no list: the hero names it.
  const std::vector<std::string> lines = nonEmptyTrimmedLines(e.text);
  if (lines.size() >= 2) {
    ui::Style files;
    files.background = pal.sectionBg;
    ui.Key("files");
    ui.Open(ui::Kind::Box, bordered(files, pal.border, true, false));
    const auto purple = desktopkit::TagTint(kit, "purple");
    // Rows are keyed by index, so two equal names still get different keys.
    for (size_t i = 0; i < std::min(lines.size(), kFileRows); ++i) {
      ui::Style row = rowStyle(8);
      row.padding = ui::Edges::XY(14, 7);
      ui.Key(std::to_string(i));
      // The first row has no top border of its own, since the section box already draws one there.
      ui.Open(ui::Kind::Box, bordered(row, pal.border, i > 0, false));
      // The badge depends on each line's own name, not on the record's container. A name that
      // yields no container gets the file icon instead.
      if (const std::string ext = builtinpreview::VideoContainerFromName(lines[i]); !ext.empty()) {
        ui::Style badge;
        badge.padding = ui::Edges::XY(5, 1);
        badge.radius = ui::Corners::All(4);
        badge.background = purple.first;
        badge.shrink = 0;
        ui.Key("ext");
        ui.Open(ui::Kind::Box, badge);
        historyText(ui, "l", ext, 9.5f, 700, purple.second, true, true);
        ui.Close();
      } else {
        ui.Key("ico");
        kit.Icon(ui, "file", 13, kit.Color("text-tertiary"));
      }
      desktopkit::TextOptions o;
      o.Role = desktopkit::TextCaption;
      o.SingleLine = true;
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      ui.Key("fn");
      kit.Text(ui, lines[i], o, grow);
      ui.Close();
    }
    ui.Close();
  }

  const std::string bitrate = p.FormatBitrate();
  // The order matters: the drawer layout pairs the cells by index, 0 with 1 and 2 with 3.
  const cell cells[] = {
      {"dim", "分辨率 / 帧率", videoSizeValue(p), 1.75f},
      {"vcodec", "视频编码", p.video_codec.empty() ? std::string(kDash) : p.video_codec, 1.0f},
      {"acodec", "音频轨道",
       silent(p) ? v.tr("无音轨") : (p.audio_codec.empty() ? std::string(kDash) : p.audio_codec), 1.0f},
      {"bitrate", "码率", bitrate.empty() ? std::string(kDash) : bitrate, 1.15f},
  };
  ui::Style specs;
  specs.background = pal.sectionBg;
  ui.Key("specs");
  if (!drawer) {
    specs.axis = ui::Axis::Row;
    specs.align_items = ui::Align::Stretch;
    ui.Open(ui::Kind::Box, bordered(specs, pal.border, true, false));
    // The weights add up to 4.9, so a row 490 wide splits into 175, 100, 100 and 115. The last
    // cell has no right border, as the card's edge is there.
    for (size_t i = 0; i < 4; ++i) factCell(ui, kit, v, cells[i], cells[i].weight, i < 3, pal.border);
    ui.Close();
  } else {
    ui.Open(ui::Kind::Box, bordered(specs, pal.border, true, false));
    for (int r = 0; r < 2; ++r) {
      // Row r takes cells 2r and 2r + 1 at equal weight. Only the second row draws a top border,
      // because the specs box has one above the first.
      cellRow(ui, r == 0 ? "r0" : "r1", pal.border, r == 1, [&] {
        factCell(ui, kit, v, cells[2 * r], 1, true, pal.border);
        factCell(ui, kit, v, cells[2 * r + 1], 1, false, pal.border);
      });
    }
    ui.Close();
  }

  ui::Style footer = rowStyle(8);
  footer.padding = {8, 12, 8, 14};
  footer.background = pal.sectionBg;
  ui.Key("footer");
  ui.Open(ui::Kind::Box, bordered(footer, pal.border, true, false));
  ui::Style spacer;
  // The empty box takes the free width and pushes the button to the right end.
  spacer.grow = 1;
  ui.Key("spacer");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  desktopkit::ButtonProps b;
  b.Variant = desktopkit::ButtonQuiet;
  b.Size = desktopkit::SizeSmall;
  b.Icon = "copy";
  b.Disabled = !pal.interactive;
  ui.Key("copy-meta");
  // The summary is built only in the frame that reports the click. Testing `interactive` again
  // keeps the copy from running whatever the button reports while disabled.
  if (desktopkit::Button(kit, ui, v.tr("复制视频信息"), b).activated && pal.interactive)
    copy(videoPreviewCopySummary(v, e, p), v.tr("已复制视频信息"));
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
