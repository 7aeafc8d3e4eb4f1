/*
 * Draws the detail side of the history window for the current selection, rebuilt on each frame.
 * historyDetailPane handles several or no selected entries with a notice; for one entry it stacks
 * a header, the scrolling body and a fixed action dock. renderDetailContent fills the body with
 * one rich preview card, or with a frame whose inside frameContent chooses, followed by the QR
 * card, facts, tags and delivery section. Long texts are the costly case: longBodyText builds only
 * the pieces near the window and keeps their measured heights between frames, and detailSpecValue
 * keeps its last count.
 */
#include "app/desktop/internal/desktopui/history/history_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/motion.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/quick_look.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/history_dock.h"
#include "app/desktop/internal/desktopui/history/history_file_cards.h"
#include "app/desktop/internal/desktopui/history/history_json_card.h"
#include "app/desktop/internal/desktopui/history/history_link_card.h"
#include "app/desktop/internal/desktopui/history/history_preview_cards.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/history/history_video_card.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/history/tag_editor.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/desktopui/keyed_gap.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;

// Indexed by kindOf, so the order must follow the numeric content kinds. The strings are catalogue
// keys and go through v.tr before they are shown.
constexpr std::string_view kKindNames[] = {"文本", "代码", "图片", "文件", "文件夹"};
// 65,536 bytes. Measured in bytes because size() is immediate, while counting characters would
// itself walk the text on every frame.
constexpr size_t kLongTextBytes = 64 << 10;

// The clamp keeps a kind outside 0 to 4 within kKindNames; such a kind is treated as the nearest
// end of the table.
int kindOf(const entry& e) { return std::clamp(static_cast<int>(historyContentKind(e.kind)), 0, 4); }
bool busy(const historyView& v) { return v.live && v.live->details.busy; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one. Combining marks count separately.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Returns a view into `s`, valid only as long as the caller's text. Only these four ASCII
// characters count as blank.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One row per line, at most kDetailFileRows of them: a selection of
// thousands of files must not cost a frame per file. Only files that came
// from elsewhere say they were received.
void fileRows(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, std::string_view text) {
  const std::string subtitle = e.source.empty() || e.source == "local" ? std::string() : v.tr("已接收");
  size_t index = 0;
  // The loop ends inside its body: at the last line, or at the row limit. An empty text still
  // makes one pass and draws one row.
  for (size_t start = 0;; ++index) {
    const size_t end = text.find('\n', start);
    // Tested before a row is drawn, so it is reached only when another line exists. A list of
    // exactly kDetailFileRows lines ends at the break below and shows no notice.
    if (index == kDetailFileRows) {
      desktopkit::TextOptions o;
      o.Tone = desktopkit::ToneSecondary;
      ui::Style pad;
      pad.padding = ui::Edges::XY(16, 8);
      ui.Key("files-more");
      kit.Text(ui, v.tr("仅显示前 200 项"), o, pad);
      break;
    }
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // Keyed by position, not by name, so two equal lines still get separate elements.
    ui.Key(std::to_string(index));
    desktopkit::SettingsRow(kit, ui, piece, subtitle, false, [&] { kit.Icon(ui, "file", 18); }, {});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Declared ahead because bodyText hands long texts over to it, while its definition needs
// textPieces.
void longBodyText(ui::Ui& ui, const Kit& kit, std::string_view text, const std::vector<std::string>& terms, bool code,
                  float inset);

void bodyText(ui::Ui& ui, const Kit& kit, std::string_view text, const std::vector<std::string>& terms, bool code,
              float inset) {
  // Past the threshold the text is laid out piecewise; up to it, one highlighted element holds
  // everything. Both paths use the same size, family and colour, so they must be changed together.
  if (text.size() > kLongTextBytes) return longBodyText(ui, kit, text, terms, code, inset);
  desktopkit::HighlightedTextProps p;
  p.Size = 13;
  p.Mono = code;
  if (code) p.Color = ui::Color::Rgba(235, 235, 240);
  ui::Style box;
  box.padding = ui::Edges::All(inset);
  box.width_fraction = 1;
  desktopkit::HighlightedText(kit, ui, text, terms, p, box);
}

// A text this long is laid out in pieces of about kPieceBytes, cut after a
// line feed where one comes soon, and only the pieces near the window are
// built: the rest stand as two boxes of their heights, measured once a
// piece was laid out at this width, estimated before. So a 10 MB log costs
// a frame what its few pieces on screen cost. A piece that comes near the
// window is laid out whole in that frame, so a smaller piece keeps that
// frame short; below about 512 bytes the walk over every piece's height
// each frame costs more than it saves (a 10 MB text is 20,000 pieces).
constexpr size_t kPieceBytes = 1 << 9;
// Only an estimate of how many rows a piece wraps to; real layout replaces it. At a width of 350
// px, 512 bytes count as 512 × 7 / 350, about 10.2 rows.
constexpr float kEstimatedCharWidth = 7;

// The cut of one long text and what is known of its heights. `starts`, `lines` and `measured` run
// in parallel, one item per piece. `width` must be set before rows or height is called, since rows
// divides by it; cut resets it to 0.
struct textPieces {
  // Kept to recognise the buffer by its address; it is never read through.
  const char* data = nullptr;  // the text they were cut from
  size_t size = 0;
  std::vector<size_t> starts;  // a piece ends where the next starts
  std::vector<uint32_t> lines;
  std::vector<float> measured;  // 0: not laid out at `width` yet
  float width = 0;
  // Laid-out pixels per estimated row over the measured pieces.
  double measuredPx = 0, measuredRows = 0;

  size_t count() const { return lines.size(); }
  // The last piece has no following start and runs to the end of the text.
  size_t bytes(size_t i) const { return (i + 1 < starts.size() ? starts[i + 1] : size) - starts[i]; }
  // Line feeds plus wrapping, deliberately unrounded: 5 lines and 512 bytes at 350 px give about
  // 15.2 rows. Bytes stand in for characters, so multi-byte text is overestimated, which the
  // measured pixels per row in height makes up for.
  double rows(size_t i) const { return lines[i] + static_cast<double>(bytes(i)) * kEstimatedCharWidth / width; }
  // A measured height is used as it is. Otherwise the estimated rows are scaled by the average so
  // far: 300 px measured over 20 estimated rows makes 15 px a row. Before the first measurement,
  // 18 px is assumed.
  float height(size_t i) const {
    if (measured[i] > 0) return measured[i];
    const double perRow = measuredRows > 0 ? measuredPx / measuredRows : 18;
    return static_cast<float>(rows(i) * perRow);
  }
  // Starts over for another text: all earlier heights and totals are dropped. The pieces cover the
  // text without gaps or overlap, since each begins where the one before ended.
  void cut(std::string_view text) {
    *this = textPieces{};
    data = text.data();
    size = text.size();
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.size(), at + kPieceBytes);
      if (end < text.size()) {
        const size_t lf = text.find('\n', end);
        // A line feed less than kPieceBytes past the target extends the piece to it, so a piece
        // can reach 1,024 bytes. From 0, a line feed at 700 cuts at 701; one at 1,100 is too far,
        // and textCutAt chooses the cut near 512.
        end = lf != std::string_view::npos && lf - end < kPieceBytes ? lf + 1 : textCutAt(text, end);
        // Each pass must move forward, or the loop would not end; a cut at or before the start
        // falls back to the plain byte distance.
        if (end <= at) end = std::min(text.size(), at + kPieceBytes);
      }
      starts.push_back(at);
      lines.push_back(static_cast<uint32_t>(1 + std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                                                            text.begin() + static_cast<std::ptrdiff_t>(end), '\n')));
      at = end;
    }
    measured.assign(starts.size(), 0);
  }
  // Takes the piece's old share out of the totals before adding the new one, so measuring twice
  // does not count it twice. That works only while `width` is unchanged, because rows depends on
  // it; a new width clears the totals instead.
  void measure(size_t i, float h) {
    if (measured[i] > 0) measuredPx -= measured[i], measuredRows -= rows(i);
    measured[i] = h;
    measuredPx += h;
    measuredRows += rows(i);
  }
};

// Works from the previous frame's layout: refreshes the cut and width, walks the heights to find
// the range of pieces to build, then emits a gap, those pieces and another gap. Heights learned on
// the way are stored for the next frame.
void longBodyText(ui::Ui& ui, const Kit& kit, std::string_view text, const std::vector<std::string>& terms, bool code,
                  float inset) {
  ui::Style col;
  col.padding = ui::Edges::All(inset);
  col.width_fraction = 1;
  const ui::Interaction in = ui.Open(ui::Kind::Box, col);
  // Lives across frames; without it the text would be cut again and each height forgotten every
  // frame.
  auto& pc = ui.State<textPieces>("detail.pieces");
  if (pc.data != text.data() || pc.size != text.size()) pc.cut(text);
  // Before the first layout the bounds are empty, so 300 px serves as a provisional width and
  // keeps the division in rows valid.
  const float width = in.bounds.w > 2 * inset ? in.bounds.w - 2 * inset : 300;
  // Wrapping depends on the width, so a real change voids all heights. Differences under half a
  // pixel are ignored, so rounding does not throw the measurements away.
  if (std::abs(width - pc.width) >= 0.5f) {
    pc.measured.assign(pc.count(), 0);
    pc.measuredPx = pc.measuredRows = 0;
    pc.width = width;
  }
  // The pieces that meet the window and half a window either side of it,
  // by the last frame's place of the text.
  const float top = in.bounds.h > 0 ? in.bounds.y + inset : 0;
  // In a window 800 px high the band runs from -400 to 1200, so a short scroll meets pieces that
  // are already built.
  const float from = -ui.height() / 2, to = ui.height() * 1.5f;
  // `first` at count() means that no piece has been chosen yet.
  size_t first = pc.count(), last = 0;
  float above = 0, below = 0, y = top;
  for (size_t i = 0; i < pc.count(); ++i) {
    const float h = pc.height(i);
    if (y + h < from) {
      above += h;
    } else if (y > to && first < pc.count()) {
      // Counted as below only once a piece has been chosen. If the whole text lies under the band,
      // its first piece is therefore still built, and its measurement improves the estimates for
      // the rest.
      below += h;
    } else {
      first = std::min(first, i);
      last = i;
    }
    y += h;
  }
  // Stands in for the skipped pieces, so the built ones keep their place and the scroll range
  // keeps its length.
  keyedGap(ui, "above", above);
  bool remeasured = false;
  // If all pieces lie above the band, `first` stays at count() and `last` at 0, so none is built
  // and the upper gap carries the whole height.
  for (size_t i = first; i <= last && i < pc.count(); ++i) {
    ui::Style piece;
    piece.width_fraction = 1;
    // The key carries the piece's index in the whole text, not in the visible range, so `was` is
    // this same piece's last layout even after scrolling.
    ui.Key(fmt::format("p{}", i));
    const ui::Rect was = ui.Open(ui::Kind::Box, piece).bounds;
    desktopkit::HighlightedTextProps p;
    p.Size = 13;
    p.Mono = code;
    if (code) p.Color = ui::Color::Rgba(235, 235, 240);
    ui::Style box;
    box.width_fraction = 1;
    ui.Key("t");
    desktopkit::HighlightedText(kit, ui, text.substr(pc.starts[i], pc.bytes(i)), terms, p, box);
    ui.Close();
    // Accepts a height only if the piece was laid out before, at the current width, and differs
    // from the stored one by half a pixel or more. The last test also ends the redraws: once the
    // stored height matches, no new frame is requested.
    if (was.h > 0 && std::abs(was.w - width) < 0.5f && std::abs(was.h - pc.measured[i]) >= 0.5f) {
      pc.measure(i, was.h);
      remeasured = true;
    }
  }
  keyedGap(ui, "below", below);
  ui.Close();
  // A piece laid out at another height than it stood for moves what
  // follows it: the next frame places the pieces again.
  if (remeasured) ui.RequestRedraw();
}

void header(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, const std::string& source) {
  // The title strings stay empty because the callback supplies the header's content: the kind
  // badge and one row of provenance.
  desktopkit::DetailHeader(kit, ui, "", "", "", [&] {
    desktopkit::KindBadge(kit, ui, kindOf(e), v.tr(kKindNames[kindOf(e)]), 1);
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.grow = 1;
    row.min_width = 0;
    row.gap = 8;
    row.align_items = ui::Align::Center;
    ui.Key("provenance");
    ui.Open(ui::Kind::Box, row);
    sourcePluginIcon(ui, v, e);
    desktopkit::TextOptions o;
    o.Role = desktopkit::TextSmall;
    o.Tone = desktopkit::ToneSecondary;
    o.SingleLine = true;
    ui::Style when;
    when.min_width = 0;
    // With no application name, the device and time take the spare width. With one, they keep
    // their full width and the name has to fit in what remains.
    if (e.sourceAppName.empty()) {
      when.grow = 1;
    } else {
      when.shrink = 0;
    }
    ui.Key("device-time");
    kit.Text(ui, source + " · " + displayDate(v, e.date), o, when);
    ui.Key("source-application");
    sourceApplication(ui, kit, v, e);
    ui.Close();
  });
}

// Fills the plain preview frame. The first case that applies returns: error, picture, loading,
// folder, file list, then text. The order matters, since the later cases expect loading to be
// over.
void frameContent(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, int style,
                  const std::vector<std::string>& terms, const detailBodyVariant& var) {
  const int kind = kindOf(e);
  const bool code = kind == desktopkit::KindCode;
  // The content's own error takes precedence over the preview's.
  const std::string& error = e.contentError.empty() ? e.previewError : e.contentError;
  // An error is held back while a load runs, so the loading state shows in its place until the
  // result is known.
  if (!busy(v) && !error.empty()) {
    desktopkit::TextOptions o;
    o.Tone = desktopkit::ToneSecondary;
    ui::Style pad;
    pad.padding = ui::Edges::XY(var.errorPadX, var.errorPadY);
    ui.Key("error");
    kit.Text(ui, v.tr(error), o, pad);
    return;
  }
  // Comes before the loading case because detailFrameStyle also chooses this style for an expected
  // picture that is still loading.
  if (style == desktopkit::PreviewPicture) {
    renderDetailImagePreview(ui, kit, v, v.live, var.imageStageHeight, e);
    return;
  }
  if (busy(v)) {
    if (detailLoadPlaceholder(v, e)) {
      ui::Style col;
      col.width_fraction = 1;
      ui.Key("loading-preview");
      ui.Open(ui::Kind::Box, col);
      ui.Key("txt");
      // The short preview is readable while the full text loads, in the same style the full text
      // will have.
      bodyText(ui, kit, e.preview, terms, code, var.textInset);
      const auto since = v.live->details.loadingSince;
      // The skeleton tail waits for the busy delay, so a quick load does not flash it, and a
      // preview under 80 code points goes without it.
      if (busyDelay{since}.shown(v.live->now()) && codePoints(e.preview) >= 80)
        renderStreamingTailSkeleton(ui, kit, code, var.textInset);
      ui.Close();
    } else if (kind == desktopkit::KindFile && !trimmed(e.preview).empty()) {
      // File names already known from the preview are listed during the load; trimming avoids
      // empty rows at either end.
      fileRows(ui, kit, v, e, trimmed(e.preview));
    } else {
      // Reached when the preview cannot stand in, for example when it is empty or when the entry
      // has an HTML part.
      renderDetailLoadingSkeleton(ui, kit, var.skeletonPadY, var.skeletonPadX, e);
    }
    return;
  }
  if (kind == desktopkit::KindFolder) {
    desktopkit::TextOptions secondary;
    secondary.Tone = desktopkit::ToneSecondary;
    folderPreview(ui, kit, v.context(), e, secondary);
    return;
  }
  if (kind == desktopkit::KindFile) {
    fileRows(ui, kit, v, e, e.text);
    return;
  }
  ui.Key("text");
  bodyText(ui, kit, e.text, terms, code, var.textInset);
}

// One label above its value. Zero basis and width with equal growth make the cards share the row
// evenly whatever their text: 316 px with two 8 px gaps gives three cards of 100 px.
void factCard(ui::Ui& ui, const Kit& kit, std::string_view id, const std::string& label, const std::string& value,
              ui::Color background) {
  ui::Style card;
  card.grow = 1;
  card.basis = 0;
  card.width = 0;
  card.min_width = 0;
  card.padding = ui::Edges::XY(10, 8);
  card.radius = ui::Corners::All(9);
  card.gap = 2;
  card.background = background;
  card.border_width = 1;
  card.border_color = kit.Color("separator-border");
  ui.Key(std::string(id));
  ui.Open(ui::Kind::Box, card);
  ui::TextStyle k;
  k.size = 10.5f;
  k.color = kit.Color("text-tertiary");
  k.single_line = true;
  ui.Key("k");
  ui.Text(label, k);
  ui::TextStyle val;
  val.size = 12;
  val.weight = 600;
  val.color = kit.Color("text-primary");
  val.single_line = true;
  ui.Key("v");
  ui.Text(value, val);
  ui.Close();
}

}  // namespace

void sourcePluginIcon(ui::Ui& ui, const historyView& v, const entry& e) {
  std::shared_ptr<ui::Bitmap> icon;
  // The image lookup is optional, and an entry may name no backend; in both cases, or when no
  // image is found, nothing is drawn.
  if (v.state.syncPluginImage && !e.sourceBackendID.empty()) icon = v.state.syncPluginImage(e.sourceBackendID);
  if (!icon) return;
  ui::Style is;
  is.width = is.height = 16;
  is.shrink = 0;
  ui.Key("source-icon");
  ui.Open(ui::Kind::Image, is);
  // Set between Open and Close, while the image element is still the current one.
  ui.Current().image = icon->surface();
  ui.Current().image_contain = true;
  ui.Close();
}

// Picks the frame by kind first, then lets an expected picture override it, even for a file. An
// image entry that has no picture and is not loading keeps the text frame, where frameContent can
// show its error.
int detailFrameStyle(const historyView& v, const entry& e) {
  const int kind = kindOf(e);
  int style = kind == desktopkit::KindCode ? desktopkit::PreviewCode
              : kind == desktopkit::KindFile || kind == desktopkit::KindFolder ? desktopkit::PreviewFree
                                                                               : desktopkit::PreviewText;
  if (expectImagePreview(v.live, e) && (e.image || busy(v))) style = desktopkit::PreviewPicture;
  return style;
}

bool detailLoadPlaceholder(const historyView& v, const entry& e) {
  const int kind = kindOf(e);
  // The busy test must come first: it also guarantees that v.live is set for the lookup below.
  if (!busy(v) || !e.contentError.empty() || e.preview.empty()) return false;
  if (kind != desktopkit::KindText && kind != desktopkit::KindCode) return false;
  const auto it = v.live->history.items.find(e.id);
  if (it == v.live->history.items.end()) return true;
  // An item with an HTML part is refused, so frameContent draws the loading skeleton instead; an
  // item not in the live history is accepted.
  return std::none_of(it->second.parts.begin(), it->second.parts.end(),
                      [](const auto& p) { return p.mime == "text/html"; });
}

// The entry's size when one is known, otherwise the number of code points in its text.
std::string detailSpecValue(const historyView& v, const entry& e) {
  if (std::string size = historySizeText(v.live, e); !size.empty()) return size;
  // Every frame asks: a long text is counted once (UI thread only).
  static std::string countedID;
  // Compared, never read through. One entry is remembered, so the count runs again when the id,
  // address or length changes; the id tells apart two entries whose text happens to occupy the
  // same memory.
  static const char* countedData = nullptr;
  static size_t countedSize = 0, counted = 0;
  if (e.text.size() <= kLongTextBytes) return std::to_string(codePoints(e.text));
  if (countedID != e.id || countedData != e.text.data() || countedSize != e.text.size()) {
    countedID = e.id;
    countedData = e.text.data();
    countedSize = e.text.size();
    counted = codePoints(e.text);
  }
  return std::to_string(counted);
}

// Draws the body shared by the layouts that detailBodyVariant describes. One preview stands for
// the content, while the facts and delivery section follow whatever was chosen above them.
void renderDetailContent(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e,
                         const std::vector<std::string>& terms, const std::string& source,
                         const detailBodyVariant& var) {
  const int style = detailFrameStyle(v, e);
  desktopkit::PreviewFrameProps frame;
  frame.Kind = style;
  // A file shown as a picture loses its row of file names, so the caption carries them, taken from
  // the preview until the text is there.
  if (style == desktopkit::PreviewPicture && kindOf(e) == desktopkit::KindFile)
    frame.Caption = e.text.empty() ? std::string(trimmed(e.preview)) : e.text;
  // The button only raises a flag in the view. The callback refers to locals of this call, so
  // `frame` must not outlive it.
  if (style == desktopkit::PreviewPicture && e.image && var.current) {
    frame.BottomStart = [&] {
      ui.Key("quick-look");
      desktopkit::ButtonProps b;
      b.Size = desktopkit::SizeSmall;
      if (desktopkit::Button(kit, ui, v.tr("快速查看"), b).activated) v.quickLook = true;
    };
  }
  // A confirmed rich preview stands for the content, the first that
  // applies; a QR code's card follows it.
  const previewPalette pal = detailPreviewPalette(kit, var.drawer, var.current);
  builtinpreview::RGBColor parsed{};
  const int kind = kindOf(e);
  const frameContext cardContext = v.context();
  // Holds the view by reference, so it is valid only as long as `v` is.
  const copyToClipboard copy = [&v](const std::string& text, const std::string& message) {
    v.window.copyPreviewText(text, message);
  };
  // These cases do not look at loading or error state, so a card with its data present shows
  // during a reload too. Moving a case changes which card wins for an entry that has several.
  if (!e.verificationCode.empty()) {
    renderVerificationCode(ui, kit, cardContext, copy, terms, e, pal);
  } else if (e.colorPreview && builtinpreview::ParseColor(e.text, parsed) && parsed == *e.colorPreview) {
    // Reached only if the text still parses to the very colour stored with the entry; a mismatch
    // falls through to the cases below.
    renderColorPreview(ui, kit, cardContext, copy, e, *e.colorPreview, pal);
  } else if (e.jsonPreview) {
    renderJSONPreview(ui, kit, cardContext, copy, e, pal);
  } else if (e.linkPreview && (kind == desktopkit::KindText || kind == desktopkit::KindCode)) {
    // Link cards are limited to text and code, so a file entry with link data goes on to the
    // video, archive and table cases.
    const ui::Color separator = kit.Color("separator-border");
    if (var.drawer) {
      renderLinkPreviewCard(ui, kit, terms, e, kit.DrawerInnerSurface(), kit.Color("background-primary-default"),
                            separator);
    } else {
      renderLinkPreviewCard(ui, kit, terms, e, kit.SubtleCardSurface(), kit.DrawerInnerSurface(), separator);
    }
  } else if (e.videoPreview) {
    renderVideoPreview(ui, kit, cardContext, copy, e, *e.videoPreview, pal, var.drawer);
  } else if (e.archivePreview && kind == desktopkit::KindFile) {
    renderArchivePreview(ui, kit, cardContext, e, *e.archivePreview, pal);
  } else if (e.tablePreview && kind == desktopkit::KindFile) {
    renderTablePreview(ui, kit, cardContext, e, *e.tablePreview, pal);
  } else {
    // The fallback, and the only branch in which frameContent reports errors and loading.
    ui.Key("preview");
    desktopkit::PreviewFrame(kit, ui, frame, [&] { frameContent(ui, kit, v, e, style, terms, var); });
  }
  // The code read from a picture, after whatever stands for the content:
  // the service read it even when the picture does not show here.
  if (!e.qrPreview.empty()) {
    const openWebLink open = [&v](std::string_view text) { return v.window.openLink(text); };
    renderQRPreview(ui, kit, cardContext, copy, open, e.qrPreview, pal);
  }

  ui::Style facts;
  facts.axis = ui::Axis::Row;
  facts.gap = 8;
  // Stretching gives the three cards one height even when their contents differ.
  facts.align_items = ui::Align::Stretch;
  ui.Key("facts");
  ui.Open(ui::Kind::Box, facts);
  const std::string kindName = v.tr(kKindNames[kindOf(e)]);
  const ui::Color bg = var.factBackground ? *var.factBackground : kit.SubtleCardSurface();
  factCard(ui, kit, "kind", v.tr("内容类型"), kindName, bg);
  factCard(ui, kit, "spec", v.tr("规格"), detailSpecValue(v, e), bg);
  factCard(ui, kit, "dev", historySourceLabel(v, e), source, bg);
  ui.Close();

  if (var.imageFacts && style == desktopkit::PreviewPicture && (e.image || busy(v))) {
    // A dash holds the place of a value not known yet, so the list keeps its two rows while the
    // picture loads.
    std::string dims = "—", bytes = historySizeText(v.live, e);
    if (bytes.empty()) bytes = "—";
    if (e.image) {
      const auto [w, h] = imageDimensions(e.picture.get(), e.image.get());
      // Dimensions are printed without decimals, such as "1920 × 1080".
      dims = fmt::format("{:.0f} × {:.0f}", w, h);
    }
    ui.Key("image-facts");
    desktopkit::FactList(kit, ui, v.tr("图片信息"),
                         {desktopkit::Fact{.ID = "size", .Label = v.tr("尺寸"), .Value = dims},
                          desktopkit::Fact{.ID = "bytes", .Label = v.tr("大小"), .Value = bytes}});
  }
  // The tag row keys itself "detail-tags"; another key wraps it.
  if (var.tagsKey == "detail-tags") {
    detailTags(v, ui, kit.Dark, kit.Colors, e);
  } else if (!var.tagsKey.empty()) {
    // Reached only for a key that is not empty; an empty tagsKey leaves the tag row out.
    ui.Key(var.tagsKey);
    ui.Open(ui::Kind::Box, ui::Style{});
    detailTags(v, ui, kit.Dark, kit.Colors, e);
    ui.Close();
  }
  ui.Key(var.deliveryKey);
  v.window.deliverySection(ui, kit.Dark, kit.Colors, e, var.drawer);
}

// Needs exactly one resolvable entry to draw the body. Several selected ids are dealt with first,
// so no single one of them is shown as if it stood for the rest.
void historyDetailPane(ui::Ui& ui, const Kit& kit, const historyView& v) {
  const std::vector<std::string> ids = v.list.Selection();
  if (ids.size() > 1) {
    ui.Key("detail-multiple");
    std::string title = v.tr("已选择 %d 项");
    if (size_t at = title.find("%d"); at != std::string::npos) title.replace(at, 2, std::to_string(ids.size()));
    desktopkit::ContentUnavailable(kit, ui, "copy", title, v.tr("通过工具栏置顶或删除所选历史。"), {});
    return;
  }
  // Also null when the selection is empty. The pointer is used up to the dock at the end, so the
  // entry must stay in place until then.
  const entry* found = selectedHistoryEntry(v);
  if (!found) {
    ui.Key("detail-none");
    desktopkit::ContentUnavailable(kit, ui, "", v.tr("未选择历史"), v.tr("选择一条历史以查看内容。"), {});
    return;
  }
  const entry& e = *found;
  const std::vector<std::string> terms = historyHighlightTerms(v.query, e);
  const std::string source = v.historySourceName(e);

  ui::Style stage;
  stage.grow = 1;
  // Lets the stage become smaller than its content, which then scrolls inside it instead of
  // pushing the dock out of the pane.
  stage.min_height = 0;
  stage.clip = true;
  ui.Key("detail-s1-stage");
  ui.Open(ui::Kind::Box, stage);
  // Another entry slides in; a stale one (a foreground reload running) is dimmed.
  const float progress = desktopkit::DetailSwitchProgress(ui, "detail-s1", e.id, ui.reduced_motion());
  desktopkit::ApplyStaleDimming(ui, "detail-s1", v.live && v.live->history.showForegroundLoading(v.live->now()));
  ui::Style scroll;
  scroll.grow = 1;
  scroll.min_height = 0;
  // Keyed by the entry, so the scroll position and the state of the elements inside do not pass to
  // another entry.
  ui.Key(e.id);
  ui.Open(ui::Kind::Scroll, scroll);
  desktopkit::ApplyDetailSwitchMotion(ui, progress);
  ui::Style column;
  column.padding = {4, 24, 88, 24};
  column.gap = 16;
  ui.Key("detail-body");
  ui.Open(ui::Kind::Box, column);
  header(ui, kit, v, e, source);

  renderDetailContent(ui, kit, v, e, terms, source, detailBodyVariant{});

  // Closes the body, the scroll area and the stage. The dock must open after all three, or it
  // would scroll away with the content.
  ui.Close();
  ui.Close();
  ui.Close();

  // Copy, send, favourite and the item's other actions, under the body.
  // The dock reads the entry before it acts and then acts by its id only,
  // so an action that changes the window leaves it nothing stale to read.
  ui::Style dock;
  // The dock keeps its full height, and the growing stage above takes up the change when the pane
  // gets shorter.
  dock.shrink = 0;
  ui.Key("detail-dock");
  ui.Open(ui::Kind::Box, dock);
  renderDetailActionDock(ui, v, kit.Dark, kit.Colors, &e);
  ui.Close();
}

}  // namespace kivo::desktopui
