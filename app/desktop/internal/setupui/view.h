// The setup screen's views: Render draws one frame of the stage the model
// names inside the setup window's root (its caption inset, a centred card
// with the product mark, the stage, and the screen's toasts), and the
// shared pieces the stages are built of. Every text is a Chinese source
// text translated here, with the model's language.
//
// Element keys the stages keep: "setup-root", "setup-caption" (the drag
// strip of a window drawing its own caption buttons), "setup-stage" with
// the stage's name as its label, and the welcome's and the accessibility
// stage's "setup-title", "setup-note", "setup-error" and buttons
// ("setup-begin", "setup-pick", "setup-redetect", "setup-enter",
// "setup-a11y-open", "setup-a11y-skip"). The import wizard keeps the keys
// of its layout ("mig-split" or "mig-compact", "j-rail", "m-head",
// "body", "m-foot-wrap", ...) and of its buttons ("skip", "start",
// "retry", "unlock", "stop", "pick", "enter", "retry-cred"), so a test or
// an assistive tool finds them.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/setupui/screen.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::setupui {

// Below this window width the stages use their compact layout.
inline constexpr float kCompactWidth = 700;
// The drag strip reserved above the content when the window draws its own
// caption buttons.
inline constexpr float kCaptionInset = 40;

void Render(ui::Ui& ui, const Model& m, const Actions& a, Fields& f);

// The five status tones of the setup pieces.
enum class Tone { Neutral, Success, Accent, Warning, Danger };

// The setup screens' palette: every stage names its colours from here, so
// the light and dark looks stay one design.
struct SetupColors {
  ui::Color workspace, sidebar, card, cardSubtle, inset, sep, cardBorder, activeStepBg, activeStepBorder, textSub,
      textMuted, accentSoft, accentEdge, accentInk, okBg, okFg, okDot, okEdge, warnBg, warnPillBg, warnFg, warnBody,
      warnEdge, errBg, errFg, errEdge, shadowCard, shadowFloat;
};
SetupColors PaletteFor(const desktopkit::Kit& kit);

// Shared pieces (UI thread; `tr` is applied by the caller).
struct SetupFrame {
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  const Model& m;
  SetupColors pal = PaletteFor(kit);
  std::string tr(std::string_view text) const;
  bool compact() const { return ui.width() > 0 && ui.width() < kCompactWidth; }
};
// The product mark: a dark size x size tile (a soft shadow under it with
// `glow`) holding the cat head.
void brandLogo(const SetupFrame& f, std::string_view key, bool glow, float size, float radius);
// A 22 px pill in the tone's colours, with a leading dot when `dot` is set.
void statusPill(const SetupFrame& f, std::string_view key, std::string text, Tone tone, bool dot = false);
// A tag's chip in the kit's tint for the colour name (fixed greys in the
// dark look for "gray" and no name).
void tagChip(const SetupFrame& f, std::string_view key, std::string_view color, std::string label);
// A card with an icon, a strong title and a body in the tone's colours:
// accent, warning, danger; any other tone is neutral. An empty title or
// body is left out.
void setupNoteCard(const SetupFrame& f, std::string_view key, Tone tone, desktopkit::IconName icon, std::string title,
                   std::string body);
// The body-only card the stages use for one sentence.
void setupNoteCard(const SetupFrame& f, std::string_view key, std::string text, Tone tone);
// An icon centred in a size x size rounded box.
void iconTile(const SetupFrame& f, std::string_view key, desktopkit::IconName icon, float size, float radius,
              float icon_size, ui::Color background, ui::Color icon_color);

// How an action button looks: a kit variant (desktopkit::ButtonVariant),
// a size (0 compact, 1 small, 2 large), an icon, and a busy look.
struct ActionLook {
  int Variant = desktopkit::ButtonSecondary;
  int Size = 1;
  std::string Icon;
  bool Busy = false;
};
// A button that runs `action` when activated; never while disabled or
// busy, nor without an action.
void actionButton(const SetupFrame& f, std::string_view key, std::string text, const ActionLook& look, bool disabled,
                  const std::function<void()>& action);
// `primary` is the stage's main action.
void actionButton(const SetupFrame& f, std::string_view key, std::string text, bool primary, bool disabled,
                  const std::function<void()>& action);
// A plain 28 px secondary button drawn in the setup palette (hover, press
// and disabled looks of its own); its label is the child keyed "t".
void compactSecondaryButton(const SetupFrame& f, std::string_view key, std::string label, bool disabled,
                            const std::function<void()>& action);

// The stages' style pieces: a row of children `gap` apart, aligned on the
// cross axis; a one-pixel border of `edge` around `bg` with round corners.
ui::Style rowStyle(float gap, ui::Align align = ui::Align::Center);
void bordered(ui::Style& s, ui::Color bg, ui::Color edge, float radius);

// Stage bodies (welcome_stage.cc, migration_views.cc). The welcome fills
// the page below the caption strip (`inset` high when the window draws its
// own caption); the others are drawn inside the setup card.
void welcomeStage(const SetupFrame& f, const Actions& a, float inset);
void accessibilityStage(const SetupFrame& f, const Actions& a);
// The import wizard fills the page; `inset` is the height of the caption
// controls drawn over its top (0 with the system frame).
void migrationStage(const SetupFrame& f, const Actions& a, Fields& fields, float inset);

// The wizard's four steps (confirm, unlock, import, verify) as the stage
// and the run's counts make them, translated to the model's language.
enum StepState { StepUpcoming, StepActive, StepDone, StepWarning, StepFailed };
struct JourneyStep {
  std::string name, meta;
  StepState state = StepUpcoming;
};
std::array<JourneyStep, 4> JourneyStepsFor(const Model& m);
// The workspace header of a wizard stage, translated; an empty badge shows
// none.
struct WorkspaceHeader {
  std::string title, subtitle, badge;
  Tone tone = Tone::Neutral;
};
WorkspaceHeader WorkspaceHeaderFor(const Model& m);
// What the running import's body shows: its phase, the bar's fraction (-1:
// no total yet, an indeterminate bar), the percent (-1: none) and the
// records already safe. Title and hint are source texts.
struct ProgressLook {
  bool stopping = false, verifying = false;
  std::string_view title, hint;
  double fraction = -1;
  int percent = -1;
  int64_t committed = 0;
};
ProgressLook ProgressLookFor(const Model& m);
// The result's issue chips, in their order, those with a count only; the
// label is a source text.
struct IssueItem {
  std::string_view label;
  int64_t count = 0;
  bool critical = false;
};
std::vector<IssueItem> IssueItemsFor(const v1migration::Report& r);
// A translated text with "%d" filled in order ("%%" is a percent sign).
std::string FillCounts(std::string_view translated, std::initializer_list<int64_t> values);

// The welcome's showcase: its scenes in order (id, switcher label and
// caption, both source texts), which scene follows which, and how long
// each shows while nobody picks one. The visual's element key is
// "setupui.showcase"; "setup-showcase-scene" carries the scene's id as its
// label.
struct ShowcaseScene {
  std::string_view id, label, caption;
};
extern const ShowcaseScene kShowcaseScenes[3];
std::string_view NextShowcaseScene(std::string_view id);
inline constexpr double kShowcaseStepMs = 5200;

// The stage's title (a source text), for the views and their tests.
std::string_view StageTitle(std::string_view stage);
// The progress of a run as 0..1: processed / total, 0 without a total.
double ProgressFraction(const v1migration::Progress& p);

}  // namespace kivo::setupui
