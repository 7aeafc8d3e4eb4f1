// The receive transfer box of a received item's capture stage: the route
// pill and delivery chip, the chunk bar (one block per chunk, or two
// segments sized by count once there are too many to tell apart) and one
// card per path with its share, chunks, bytes and cumulative time.
#include <string>

#include "app/desktop/internal/desktopui/audit/audit_inspector_parts.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/audit/audit_row.h"
#include "app/desktop/internal/desktopui/display_helpers.h"

namespace kivo::desktopui {

namespace {

// Colours of the route pill, plus whether it shows a pair of dots. `twoDots` defaults to false, so
// the returns below that give only a tone set draw a single dot.
struct routeLook {
  auditToneSet c;
  bool twoDots = false;
};

// Picks the pill's look from the route string. A p2p route is toned further by its transport path,
// which is taken as empty when the record has no P2P part. A missing record and a route not listed
// here both end in tone 0.
routeLook receiveRouteColors(const desktopkit::Kit& kit, const std::optional<auditReceiveRecord>& r) {
  if (!r) return {auditToneColors(kit, 0)};
  const std::string path = r->p2p ? r->p2p->transportPath : "";
  if (r->route == "p2p") return {auditToneColors(kit, auditTransportPathTone(path))};
  if (r->route == "relay") return {auditToneColors(kit, 2)};
  if (r->route == "lan_direct") return {auditToneColors(kit, 1)};
  if (r->route == "hybrid") {
    // A hybrid transfer used both paths, so it gets a purple of its own instead of either path's
    // tone. The tone set's single dot colour goes undrawn here, because `twoDots` makes
    // `routePill` paint one dot per path.
    const ui::Color text = kit.Color("status-purple-text");
    return {{kit.Color("status-purple-background"), text, text}, true};
  }
  return {auditToneColors(kit, 0)};
}

// A radius far above half the size rounds the square into a circle, and the zero shrink keeps it
// round in a tight row. `chunkBar` also starts its ratio segments from this style.
ui::Style dot(float size, ui::Color c) {
  ui::Style s;
  s.width = size;
  s.height = size;
  s.radius = ui::Corners::All(999);
  s.background = c;
  s.shrink = 0;
  return s;
}

// Draws the pill in the colours from `receiveRouteColors` and the wording from
// `auditReceiveRouteLabel`. Each `Key` names the element opened or drawn right after it, and each
// `Open` needs its own `Close`, or what follows would nest inside the pill.
void routePill(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const std::optional<auditReceiveRecord>& r) {
  const routeLook look = receiveRouteColors(kit, r);
  ui::Style s = auditRow(5);
  s.padding = ui::Edges::XY(8, 2);
  s.radius = ui::Corners::All(999);
  s.background = look.c.bg;
  s.border_width = 1;
  s.border_color = auditScaled(look.c.text, 0.24f);
  s.shrink = 0;
  ui.Key("route");
  ui.Open(ui::Kind::Box, s);
  if (look.twoDots) {
    ui::Style dots = auditRow(1);
    dots.shrink = 0;
    ui.Key("dots");
    ui.Open(ui::Kind::Box, dots);
    // Tones 1 and 2 stand for P2P and relay here as in the chunk blocks and the ratio bar, so a
    // change of tone has to be made in all of them.
    auditBox(ui, "p2p", dot(5, auditToneColors(kit, 1).dot));
    auditBox(ui, "rly", dot(5, auditToneColors(kit, 2).dot));
    ui.Close();
  } else {
    auditBox(ui, "dot", dot(5.5f, look.c.dot));
  }
  ui.Key("lbl");
  ui.Text(auditReceiveRouteLabel(v, r), auditText(look.c.text, 10.5f, 600));
  ui.Close();
}

// Draws a chip for the modes "live" and "catchup". For another or an empty mode it draws nothing,
// so the pill then stands alone.
void deliveryChip(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                  std::string_view mode) {
  if (mode == "live") {
    ui.Key("delivery");
    renderAuditNeutralChip(kit, ui, p, v.tr("实时接收"));
  } else if (mode == "catchup") {
    const auditToneSet w = auditToneColors(kit, 3);
    ui::Style s;
    s.padding = ui::Edges::XY(6, 1.5f);
    s.radius = ui::Corners::All(5);
    s.background = w.bg;
    s.border_width = 1;
    s.border_color = auditScaled(w.text, 0.26f);
    s.shrink = 0;
    ui.Key("delivery");
    ui.Open(ui::Kind::Box, s);
    ui.Key("text");
    ui.Text(v.tr("补收"), auditText(w.text, 10.5f, 600));
    ui.Close();
  }
}

// The head row has the pill and chip on the left and one short text on the right: a caption
// without a record, or the totals with one. A "lan_direct" record gets neither, matching the box,
// which shows no body for that route.
void transferHeader(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                    const std::optional<auditReceiveRecord>& r, const auditReceiveStats& st) {
  ui.Key("head");
  ui.Open(ui::Kind::Box, auditInsetHead(p, 8));
  ui::Style left = auditRow(6);
  // The left group takes the spare width and may shrink to nothing, so on a narrow box the chip
  // wraps under the pill while the text on the right keeps its full width.
  left.wrap = true;
  left.grow = 1;
  left.min_width = 0;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  routePill(v, kit, ui, r);
  if (r) deliveryChip(v, kit, ui, p, r->deliveryMode);
  ui.Close();
  ui::Style fixed;
  fixed.shrink = 0;
  if (!r) {
    ui.Key("caption");
    ui.Text(v.tr("传输路径"), auditText(kit.Color("text-tertiary"), 11), fixed);
  } else if (r->route != "lan_direct") {
    std::string sum = humanBytes(st.totalBytes());
    // The chunk count goes in front of the bytes only if it is known: 3 chunks read "共 3 块 · "
    // followed by the size, while an unchunked stream shows the size alone.
    if (st.chunksKnown) sum = auditFill(v, "共 %d 块", {std::to_string(st.totalChunks())}) + " · " + sum;
    ui.Key("summary");
    ui.Text(sum, auditText(kit.Color("text-secondary"), 11, 600, true), fixed);
  }
  ui.Close();
}

// One block per chunk, or two segments weighted by count.
void chunkBlocks(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditReceiveStats& st, bool narrow) {
  const auditToneSet ok = auditToneColors(kit, 1), acc = auditToneColors(kit, 2);
  const auditChunkPlan plan = auditChunkBlocks(st, narrow);
  ui.Key("blocks");
  ui.Open(ui::Kind::Box, auditRow(3));
  // Draws one block of the bar. `grow` is its share of the free width, `minWidth` the least it may
  // shrink to, and an empty label leaves a plain coloured block. Clipping cuts a label wider than
  // its block instead of letting it run into the next one.
  auto block = [&](const std::string& key, const auditToneSet& c, float grow, float minWidth, std::string label) {
    ui::Style b = auditRow(0);
    b.grow = grow;
    b.min_width = minWidth;
    b.height = 18;
    b.radius = ui::Corners::All(4);
    b.justify = ui::Align::Center;
    b.clip = true;
    b.background = c.bg;
    b.border_width = 1;
    b.border_color = auditScaled(c.dot, 0.45f);
    ui.Key(key);
    ui.Open(ui::Kind::Box, b);
    if (!label.empty()) {
      ui.Key("lbl");
      ui.Text(std::move(label), auditText(c.text, 9.5f, 700, true));
    }
    ui.Close();
  };
  if (!plan.grouped) {
    // Blocks of equal weight, all P2P ones first and then the relay ones. The order shows how many
    // chunks each path carried, not the sequence in which they arrived. The index in the key keeps
    // siblings apart.
    for (int64_t i = 0; i < st.p2pChunks; ++i) block("p2p-" + std::to_string(i), ok, 1, 0, "P2P");
    for (int64_t i = 0; i < st.relayChunks; ++i) block("rly-" + std::to_string(i), acc, 1, 0, v.tr("中转"));
  } else {
    const auto n = [&](int64_t c) { return auditFill(v, "%d 块", {std::to_string(c)}); };
    if (st.p2pChunks >= 1) {
      // The count is the grow weight, so 30 P2P and 10 relay chunks divide the free width 3 to 1.
      // The minimum of 8 keeps a path with a single chunk among hundreds visible. A path with no
      // chunks gets no segment.
      block("p2p-grp", ok, static_cast<float>(st.p2pChunks), 8, plan.labelP2P ? "P2P · " + n(st.p2pChunks) : "");
    }
    if (st.relayChunks >= 1) {
      block("rly-grp", acc, static_cast<float>(st.relayChunks), 8,
            plan.labelRelay ? v.tr("中转") + " · " + n(st.relayChunks) : "");
    }
  }
  ui.Close();
}

// The stream row of a transfer that was not cut into chunks.
void streamBar(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditReceiveRecord& r,
               const auditReceiveStats& st) {
  std::string text;
  // Tone 1 holds unless a branch below changes it: 2 for relay and peer relay, 3 for DERP.
  auditTone tone = 1;
  const std::string path = r.p2p ? r.p2p->transportPath : "";
  // The route is tested before the transport path, so a relay record reads as a relay stream
  // whatever its P2P part says. Other routes are told apart by path alone, and an empty or unknown
  // path falls through to the plain P2P wording.
  if (r.route == "relay") {
    text = v.tr("普通中转流（未启用分块）"), tone = 2;
  } else if (path == "direct") {
    text = v.tr("P2P 直连流（UDP，未启用分块）");
  } else if (path == "peer_relay") {
    text = v.tr("P2P 对等中继流（未启用分块）"), tone = 2;
  } else if (path == "derp") {
    text = v.tr("P2P 中继流（DERP，未启用分块）"), tone = 3;
  } else {
    text = v.tr("普通 P2P 流（未启用分块）");
  }
  const auditToneSet c = auditToneColors(kit, tone);
  ui::Style s = auditRow(8);
  s.height = 24;
  s.padding = ui::Edges::XY(10, 0);
  s.radius = ui::Corners::All(6);
  s.background = c.bg;
  s.border_width = 1;
  s.border_color = auditScaled(c.text, 0.24f);
  ui.Key("stream");
  ui.Open(ui::Kind::Box, s);
  ui.Key("txt");
  ui.Text(text, auditText(c.text, 11, 600), ui::Style{.min_width = 0, .grow = 1});
  ui.Key("bytes");
  ui.Text(humanBytes(st.totalBytes()), auditText(c.text, 11, 600, true), ui::Style{.shrink = 0});
  ui.Close();
}

// Draws the caption with its byte shares, the blocks, and a thin ratio bar. When the chunk counts
// are unknown there is nothing to divide into blocks, so the single row of `streamBar` takes its
// place.
void chunkBar(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
              const auditReceiveRecord& r, const auditReceiveStats& st, bool narrow) {
  if (!st.chunksKnown) return streamBar(v, kit, ui, r, st);
  const int64_t total = st.totalBytes();
  ui.Key("chunks");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 5});
  ui.Key("head");
  ui.Open(ui::Kind::Box, auditRow(8));
  ui.Key("caption");
  ui.Text(v.tr("分块路径归属汇总"), auditText(kit.Color("text-tertiary"), 11), ui::Style{.min_width = 0, .grow = 1});
  std::string legend;
  // A path without bytes is left out of the legend, and the separator is added only when the P2P
  // part came first. With no bytes on either path the legend is not drawn at all.
  if (st.p2pBytes > 0) legend = "P2P " + auditReceiveByteShare(st.p2pBytes, total);
  if (st.relayBytes > 0) {
    legend += (legend.empty() ? "" : " · ") + v.tr("中转") + " " + auditReceiveByteShare(st.relayBytes, total);
  }
  if (!legend.empty()) {
    ui.Key("legend");
    ui.Text(legend, auditText(kit.Color("text-tertiary"), 11, 400, true), ui::Style{.shrink = 0});
  }
  ui.Close();
  chunkBlocks(v, kit, ui, st, narrow);
  if (total > 0) {
    ui::Style ratio = auditRow(2);
    ratio.height = 4;
    ratio.radius = ui::Corners::All(999);
    ratio.background = p.insetBg;
    ratio.clip = true;
    ui.Key("ratio");
    ui.Open(ui::Kind::Box, ratio);
    // This bar is weighted by bytes while the blocks above are weighted by chunks, so the two may
    // differ: one chunk of 1 MB beside one of 3 MB gives equal blocks but a 1 to 3 ratio here.
    auto seg = [&](const char* key, int64_t bytes, ui::Color c) {
      if (bytes <= 0) return;
      ui::Style s = dot(4, c);
      // `dot` fixed the width at 4. Setting it back to auto lets the segment grow with its bytes,
      // and the minimum keeps a tiny share visible.
      s.width = ui::kAuto;
      s.grow = static_cast<float>(bytes);
      s.min_width = 4;
      auditBox(ui, key, s);
    };
    seg("p2p", st.p2pBytes, auditToneColors(kit, 1).dot);
    seg("rly", st.relayBytes, auditToneColors(kit, 2).dot);
    ui.Close();
  }
  ui.Close();
}

}  // namespace

namespace {

// What one path card is built from. `path` borrows the record's optional and must not be null: an
// empty optional means the path was not used, and the card is then drawn muted.
struct pathCardSpec {
  std::string key, title;
  const std::optional<auditReceivePath>* path;
  auditTone tone;
};

void pathMetrics(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui,
                 const std::optional<auditReceivePath>& path, bool chunked) {
  if (!path) {
    std::string text = v.tr("未使用");
    // In a chunked transfer an unused path reads "0 块 · 未使用", so both cards state a count. Without
    // chunks a zero would mean nothing, and only the second part is shown.
    if (chunked) text = auditFill(v, "%d 块", {"0"}) + " · " + text;
    ui.Key("metrics");
    ui.Text(text, auditText(kit.Color("text-tertiary"), 12, 500, true));
    return;
  }
  ui::Style s = auditRow(6);
  s.align_items = ui::Align::End;  // the two sizes share a baseline
  s.wrap = true;
  ui.Key("metrics");
  ui.Open(ui::Kind::Box, s);
  ui.Key("primary");
  // A path can have carried bytes without a chunk count. It then says that chunks do not apply, in
  // smaller type, instead of showing a misleading zero.
  if (path->hasChunks) {
    ui.Text(auditFill(v, "%d 块", {std::to_string(path->chunks)}), auditText(kit.Color("text-primary"), 14.5f, 700, true));
  } else {
    ui.Text(v.tr("分块不适用"), auditText(kit.Color("text-primary"), 12, 700, true));
  }
  ui.Key("bytes");
  ui.Text(humanBytes(path->bytes), auditText(kit.Color("text-secondary"), 11.5f, 500, true));
  ui.Close();
}

// The card's top row: dot, title and the path's share of all bytes received. `totalBytes` covers
// both paths, so the two badges are parts of the same whole. An unused path gets a grey dot and a
// fixed "0%" without calling the share helper.
void pathCardTop(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const pathCardSpec& c,
                 const auditToneSet& tone, int64_t totalBytes) {
  const bool has = c.path->has_value();
  ui.Key("top");
  ui.Open(ui::Kind::Box, auditRow(6));
  ui::Style name = auditRow(5);
  name.grow = 1;
  name.min_width = 0;
  ui.Key("name");
  ui.Open(ui::Kind::Box, name);
  auditBox(ui, "dot", dot(6, has ? tone.dot : p.skipDot));
  ui.Key("title");
  ui.Text(c.title, auditText(kit.Color("text-primary"), 11.5f, 600));
  ui.Close();
  ui::Style badge;
  badge.padding = ui::Edges::XY(6, 1);
  badge.radius = ui::Corners::All(999);
  badge.shrink = 0;
  badge.background = has ? tone.bg : p.insetBg;
  ui.Key("share");
  ui.Open(ui::Kind::Box, badge);
  ui.Key("t");
  ui.Text(has ? auditReceiveByteShare((*c.path)->bytes, totalBytes) : "0%",
          auditText(has ? tone.text : kit.Color("text-tertiary"), 10, 600, true));
  ui.Close();
  ui.Close();
}

// Draws one path's card from its top row, metrics and cumulative time. An unused path keeps its
// card, with a subtler background, a plain border and reduced opacity, so the layout is the same
// whichever paths were used.
void pathCard(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const pathCardSpec& c,
              bool chunked, int64_t totalBytes, bool grow) {
  const bool has = c.path->has_value();
  const auditToneSet tone = auditToneColors(kit, c.tone);
  ui::Style card;
  card.radius = ui::Corners::All(8);
  card.clip = true;
  card.border_width = 1;
  card.background = has ? p.cardBg : p.cardSubtleBg;
  card.border_color = has ? auditScaled(tone.text, 0.26f) : p.sep;
  if (!has) card.opacity = 0.75f;
  if (grow) card.grow = 1, card.min_width = 0;
  ui.Key(c.key);
  ui.Open(ui::Kind::Box, card);
  if (has) {
    ui::Style bar;
    // Absolute placement takes the accent bar out of the column's flow: pinned to the top, left
    // and bottom, it spans the card's height without pushing the content aside.
    bar.absolute = true;
    bar.left = 0, bar.top = 0, bar.bottom = 0;
    bar.width = 3;
    bar.background = tone.dot;
    auditBox(ui, "bar", bar);
  }
  ui::Style col;
  col.padding = ui::Edges{8, 10, 8, 12};
  col.gap = 6;
  ui.Key("col");
  ui.Open(ui::Kind::Box, col);
  pathCardTop(kit, ui, p, c, tone, totalBytes);
  pathMetrics(v, kit, ui, *c.path, chunked);
  ui::Style foot = auditRow(6);
  foot.padding.top = 5;
  foot.shadows.push_back(auditHairline(p.sep, true));
  ui.Key("foot");
  ui.Open(ui::Kind::Box, foot);
  ui.Key("lbl");
  ui.Text(v.tr("累计耗时"), auditText(kit.Color("text-tertiary"), 11), ui::Style{.min_width = 0, .grow = 1});
  ui.Key("dur");
  ui.Text(auditReceivePathDuration(v, *c.path), auditText(kit.Color("text-secondary"), 11, 600, true),
          ui::Style{.shrink = 0});
  ui.Close();
  ui.Close();
  ui.Close();
}

void pathCards(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
               const auditReceiveRecord& r, const auditReceiveStats& st, bool narrow) {
  const std::string path = r.p2p ? r.p2p->transportPath : "";
  std::string title = v.tr("P2P 接收");
  // The transport path's label is added to the title only when there is one, so an unknown path
  // does not leave a trailing separator.
  if (std::string label = auditTransportPathLabel(v, path); !label.empty()) title += " · " + label;
  ui::Style s;
  s.gap = 8;
  // A wide box puts the cards side by side, where both grow to fill the row. A narrow one stacks
  // them, and `pathCard` is then told not to grow.
  if (!narrow) s.axis = ui::Axis::Row;
  ui.Key("cards");
  ui.Open(ui::Kind::Box, s);
  pathCard(v, kit, ui, p, {"p2p", title, &r.p2p, auditTransportPathTone(path)}, st.chunksKnown, st.totalBytes(), !narrow);
  pathCard(v, kit, ui, p, {"relay", v.tr("中转接收"), &r.relay, 2}, st.chunksKnown, st.totalBytes(), !narrow);
  ui.Close();
}

}  // namespace

// Draws the whole box in one of three forms: without a record, the header and a note that nothing
// was recorded; for "lan_direct", the header alone; for other routes, the header, chunk bar and
// path cards.
void renderAuditReceiveTransferBox(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                                   const std::optional<auditReceiveRecord>& r, bool narrow) {
  // Computed once, also for a missing record, and passed down, so the header's totals, the bars
  // and the cards' shares all rest on the same figures.
  const auditReceiveStats st = computeAuditReceiveStats(r);
  ui::Style box;
  box.radius = ui::Corners::All(9);
  box.border_width = 1;
  box.border_color = p.sep;
  box.background = p.cardSubtleBg;
  box.clip = true;
  ui.Key("recv-transfer");
  ui.Open(ui::Kind::Box, box);
  transferHeader(v, kit, ui, p, r, st);
  if (!r) {
    ui::Style col;
    col.padding = ui::Edges::XY(11, 10);
    col.gap = 4;
    ui.Key("none");
    ui.Open(ui::Kind::Box, col);
    ui.Key("title");
    ui.Text(v.tr("传输路径") + " · " + v.tr("未记录"), auditText(kit.Color("text-primary"), 12, 600, false, true));
    ui.Key("why");
    ui.Text(v.tr("旧记录未采集传输路径与分块明细。"), auditText(kit.Color("text-secondary"), 11.5f, 400, false, true));
    ui.Close();
  } else if (r->route != "lan_direct") {
    ui::Style col;
    col.padding = ui::Edges::XY(11, 10);
    col.gap = 9;
    ui.Key("body");
    ui.Open(ui::Kind::Box, col);
    chunkBar(v, kit, ui, p, *r, st, narrow);
    pathCards(v, kit, ui, p, *r, st, narrow);
    ui.Close();
  }
  ui.Close();
}

}  // namespace kivo::desktopui
