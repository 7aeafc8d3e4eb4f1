// The inspector's evidence blocks: link buttons and lineage banners, sync
// attempts with their targets and route pills, step rows, and the receive
// transfer box with its chunk bar and path cards.
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/audit/audit_inspector_parts.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/audit/audit_row.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

// Text stays on one line unless wrap is set, so message text that may run long has to ask for
// wrapping. The tnum feature gives digits equal width, which keeps times and counts from shifting
// as their digits change.
ui::TextStyle auditText(ui::Color color, float size, int weight, bool tnum, bool wrap) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = !wrap;
  if (tnum) ts.features = "tnum";
  return ts;
}

// The separator is an inset shadow rather than a border, so it takes no room in the layout. An
// offset of 1 puts the line just inside the top edge and -1 just inside the bottom edge.
ui::Shadow auditHairline(ui::Color c, bool top) {
  ui::Shadow s;
  s.y = top ? 1 : -1;
  s.color = c;
  s.inset = true;
  return s;
}

ui::Style auditRow(float gap, ui::Align align) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = gap;
  s.align_items = align;
  return s;
}

// The height is fixed, so the padding is horizontal only, and a shrink of 0 keeps the chip whole
// when its row runs short of width.
ui::Style auditChipRow(const auditPalette& p, float gap, float height, float padX, float radius, ui::Color fill) {
  ui::Style s = auditRow(gap);
  s.height = height;
  s.padding = ui::Edges::XY(padX, 0);
  s.radius = ui::Corners::All(radius);
  s.shrink = 0;
  s.background = fill;
  s.border_width = 1;
  s.border_color = p.sep;
  return s;
}

ui::Style auditInsetHead(const auditPalette& p, float gap) {
  ui::Style s = auditRow(gap);
  s.padding = ui::Edges::XY(11, 7);
  s.wrap = true;
  s.background = p.insetBg;
  s.shadows.push_back(auditHairline(p.sep));
  return s;
}

// Draws a childless box for dots, separators, stems and spacers. Its size has to come from the
// style, since no content gives it one.
void auditBox(ui::Ui& ui, std::string_view key, const ui::Style& s) {
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

namespace {

// The zero minimum width lets the element become narrower than its text. Without it a long message
// would push its neighbours out of the row instead of wrapping.
ui::Style growing() {
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  return s;
}

ui::Style fixedStyle() {
  ui::Style s;
  s.shrink = 0;
  return s;
}


}  // namespace

// --- links ---

bool renderAuditLinkButton(const desktopkit::Kit& kit, ui::Ui& ui, std::string_view key, const std::string& label) {
  ui::Style s = auditRow(0);
  s.padding = ui::Edges::XY(6, 3);
  s.min_height = 22;
  s.radius = ui::Corners::All(5);
  s.shrink = 0;
  ui.Key(std::string(key));
  // ButtonBase leaves the button open until the Close below, and Current refers to it only while
  // no child is open. The label and the hover background are therefore set before the text is
  // added.
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = label;
  if (b.hovered) ui.Current().style.background = auditScaled(kit.Color("accent-500"), 0.1f);
  ui.Key("lbl");
  ui.Text(label, auditText(kit.Color(kit.Dark ? "accent-400" : "accent-600"), 11.5f, 600));
  ui.Close();
  return b.activated;
}

// Draws a notice that points at a related trace. When available is false a plain text takes the
// place of the link, so target cannot be followed.
void renderAuditLineageBanner(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                              std::string_view key, std::string message, std::string_view link, bool available,
                              const std::string& target) {
  ui::Style s = auditRow(10);
  s.padding = ui::Edges::XY(10, 8);
  s.background = p.bannerBg;
  s.radius = ui::Corners::All(8);
  s.border_width = 1;
  s.border_color = p.bannerBorder;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, s);
  ui.Key("txt");
  ui.Text(std::move(message), auditText(p.bannerFg, 11.5f, 400, false, true), growing());
  // The press is remembered and acted on after the banner is closed, so the selection changes with
  // the banner's part of the element tree complete.
  bool follow = false;
  if (available) {
    follow = renderAuditLinkButton(kit, ui, "jump", v.tr(link));
  } else {
    ui.Key("unavail");
    ui.Text(v.tr("已不可用"), auditText(kit.Color("text-tertiary"), 11), fixedStyle());
  }
  ui.Close();
  if (!follow) return;
  // The first jump of a chain is the one to come back to.
  auditTrailState& st = v.trail;
  // This must read selectedID before the selection moves. Going from trace A to B stores A; going
  // on from B to C finds it set and leaves A, so one return leads back to the start of the chain.
  if (st.returnTraceID.empty()) st.returnTraceID = st.selectedID;
  selectAuditTrace(v, target);
  loadAuditDetail(v, target, false);
}

// --- attempts and targets ---

namespace {

// Tone 0 is the neutral case and uses the card background with secondary text instead of the
// tone's own colours. The border is derived from whichever text colour was picked.
void renderAuditRoutePill(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const auditRoutePillSpec& r) {
  const auditToneSet c = auditToneColors(kit, r.tone);
  const ui::Color fg = r.tone == 0 ? kit.Color("text-secondary") : c.text;
  ui::Style s = auditRow(5);
  s.padding = ui::Edges::XY(8, 2);
  s.radius = ui::Corners::All(6);
  s.shrink = 0;
  s.background = r.tone == 0 ? p.cardBg : c.bg;
  s.border_width = 1;
  s.border_color = auditScaled(fg, 0.24f);
  ui.Key(r.key);
  ui.Open(ui::Kind::Box, s);
  ui.Key("t");
  ui.Text(r.title, auditText(fg, 10.5f, 700, true));
  ui.Key("v");
  ui.Text(r.value, auditText(fg, 11));
  ui.Close();
}

void renderAuditTargetRouteRow(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                               const AuditTarget& t, const auditRouteEvidence& ev, bool last) {
  ui::Style col;
  col.padding = ui::Edges::XY(11, 9);
  col.gap = 6;
  if (!last) col.shadows.push_back(auditHairline(p.sep));
  // Both ids are in the key because one target can appear with different backends: target a with
  // backend b becomes tg-a-b. With the target id alone such rows would share a key.
  ui.Key("tg-" + t.target_id + "-" + t.backend_id);
  ui.Open(ui::Kind::Box, col);
  ui.Key("top");
  ui.Open(ui::Kind::Box, auditRow(8));
  ui::Style name = auditRow(6);
  name.grow = 1;
  name.min_width = 0;
  ui.Key("name-row");
  ui.Open(ui::Kind::Box, name);
  ui.Key("name");
  // The name may shrink to nothing, so a long one gives way to the backend chip and the receipt
  // pill.
  ui.Text(auditTargetName(v, t.target_id), auditText(kit.Color("text-primary"), 12.5f, 600), ui::Style{.min_width = 0, .shrink = 1});
  if (!t.backend_id.empty()) {
    ui.Key("be");
    renderAuditNeutralChip(kit, ui, p, t.backend_id);
  }
  ui.Close();
  ui.Key("rcpt");
  renderAuditStatusPill(kit, ui, auditReceiptLabel(v, t.receipt_stage, t.status), receiptTone(t.receipt_stage, t.status));
  ui.Close();
  ui::Style routes = auditRow(6);
  routes.wrap = true;
  ui.Key("routes");
  ui.Open(ui::Kind::Box, routes);
  for (const auto& pill : auditTargetRoutePills(v, t, ev)) renderAuditRoutePill(kit, ui, p, pill);
  ui.Close();
  ui.Close();
}

void renderAuditAttemptHead(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                            const AuditAttempt& a) {
  ui.Key("head");
  ui.Open(ui::Kind::Box, auditInsetHead(p, 8));
  ui::Style left = auditRow(7);
  left.grow = 1;
  left.min_width = 0;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  ui.Key("title");
  ui.Text(auditAttemptLabel(v, a.trigger), auditText(kit.Color("text-primary"), 11.5f, 600));
  if (!a.attempt_id.empty()) {
    ui.Key("id");
    // substr from 0 accepts an id shorter than 12 bytes and returns all of it, so no length check
    // is needed.
    renderAuditNeutralChip(kit, ui, p, a.attempt_id.substr(0, 12));
  }
  ui.Close();
  // The operation id takes precedence: an attempt still in flight shows the running pill only
  // while it has no such id.
  if (!a.operation_id.empty()) {
    ui.Key("op");
    renderAuditNeutralChip(kit, ui, p, "op=" + a.operation_id.substr(0, 12));
  } else if (a.in_flight) {
    ui.Key("flight");
    renderAuditStatusPill(kit, ui, v.tr("进行中"), 2);
  }
  ui.Close();
}

}  // namespace

// Draws the head and then either one row explaining why there are no targets or one row for each
// target. syncSteps must be the sync stage's steps of the same detail, because auditTargetRoute
// searches them for each target's route.
void renderAuditAttemptBox(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                           const AuditAttempt& a, const std::vector<const AuditStep*>& syncSteps) {
  ui::Style box;
  box.radius = ui::Corners::All(9);
  box.border_width = 1;
  box.border_color = p.sep;
  box.background = p.cardSubtleBg;
  box.clip = true;
  ui.Key("att-" + a.attempt_id);
  ui.Open(ui::Kind::Box, box);
  renderAuditAttemptHead(v, kit, ui, p, a);
  if (a.targets.empty()) {
    ui::Style row = auditRow(8);
    row.padding = ui::Edges::XY(11, 9);
    ui.Key("empty");
    ui.Open(ui::Kind::Box, row);
    const std::string why = auditReasonLabel(v, a.reason_code);
    ui.Key("txt");
    // The disposition stands in as the text when the reason has no label. It is also shown as a
    // chip whenever it is set, so a reason and its disposition can be read side by side.
    ui.Text(why.empty() ? a.disposition : why, auditText(kit.Color("text-secondary"), 11.5f, 400, false, true), growing());
    if (!a.disposition.empty()) {
      ui.Key("disp");
      renderAuditNeutralChip(kit, ui, p, a.disposition);
    }
    ui.Close();
  }
  for (size_t i = 0; i < a.targets.size(); ++i) {
    const AuditTarget& t = a.targets[i];
    // The last target gets no separator, since the box's own border closes it off.
    renderAuditTargetRouteRow(v, kit, ui, p, t, auditTargetRoute(syncSteps, a.attempt_id, t), i + 1 == a.targets.size());
  }
  ui.Close();
}

// --- step rows ---

namespace {

// The phase word in the family of what the step did: a guard warns, an
// enricher or annotator adds, everything else is neutral.
void renderAuditPhaseTag(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const std::string& phase) {
  // The family name is spliced into theme colour names: guard reads status-yellow-background and
  // status-yellow-text. A phase not listed, such as apply, leaves the family empty and gets the
  // bordered neutral tag, so a new family needs both theme colours.
  std::string family;
  if (phase == "guard") family = "yellow";
  if (phase == "relay") family = "blue";
  if (phase == "enrich" || phase == "annotate") family = "purple";
  ui::Style tag;
  tag.padding = ui::Edges::XY(5, 1);
  tag.radius = ui::Corners::All(4);
  tag.shrink = 0;
  ui::Color fg = kit.Color("text-secondary");
  if (family.empty()) {
    tag.background = p.insetBg;
    tag.border_width = 1;
    tag.border_color = p.cardBorder;
  } else {
    tag.background = kit.Color("status-" + family + "-background");
    fg = kit.Color("status-" + family + "-text");
  }
  ui.Key("phase");
  ui.Open(ui::Kind::Box, tag);
  ui.Key("t");
  ui.Text(phase, auditText(fg, 10, 600));
  ui.Close();
}

}  // namespace

// Lays out the texts from auditSubRowDetails on the left and the step's state on the right. The
// left side grows and wraps while the right keeps its width, so a long description makes the row
// taller without squeezing the pill.
void renderAuditSubRow(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                       const AuditStep& s) {
  const auditSubRow d = auditSubRowDetails(v, s);
  ui::Style row = auditRow(10, ui::Align::Start);
  row.padding = ui::Edges::XY(9, 7);
  row.background = p.cardSubtleBg;
  row.radius = ui::Corners::All(8);
  row.border_width = 1;
  row.border_color = p.sep;
  ui.Key("step-" + std::to_string(s.seq));
  ui.Open(ui::Kind::Box, row);
  ui::Style left = growing();
  left.gap = 2;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  ui::Style titleRow = auditRow(6);
  titleRow.wrap = true;
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, titleRow);
  if (!d.phase.empty()) renderAuditPhaseTag(kit, ui, p, d.phase);
  ui.Key("title");
  ui.Text(d.title, auditText(kit.Color("text-primary"), 12, 600, false, true));
  ui.Close();
  if (!d.description.empty()) {
    ui.Key("desc");
    ui.Text(d.description, auditText(kit.Color("text-secondary"), 11.5f, 400, false, true));
  }
  ui.Close();
  ui::Style right;
  right.gap = 3;
  right.align_items = ui::Align::End;
  right.shrink = 0;
  ui.Key("right");
  ui.Open(ui::Kind::Box, right);
  ui.Key("pill");
  renderAuditStatusPill(kit, ui, auditStageStateLabel(v, s.status), stageStateTone(s.status));
  // A duration of 0 is left out rather than shown as 0 ms.
  if (s.duration_ms > 0) {
    ui.Key("dur");
    ui.Text(fmt::format("{} ms", s.duration_ms), auditText(kit.Color("text-tertiary"), 11, 400, true));
  }
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
