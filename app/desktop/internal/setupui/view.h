// The setup screen's views: Render draws one frame of the stage the model
// names inside the setup window's root (its caption inset, a centred card
// with the product mark, the stage, and the screen's toasts), and the
// shared pieces the stages are built of. Every text is a Chinese source
// text translated here, with the model's language.
//
// Element keys the stages keep: "setup-root", "setup-caption" (the drag
// strip of a window drawing its own caption buttons), "setup-stage" with
// the stage's name as its label, "setup-title", "setup-note", "setup-error",
// "setup-source", "setup-progress", and one key per button ("setup-begin",
// "setup-pick", "setup-redetect", "setup-start", "setup-unlock",
// "setup-stop", "setup-enter", "setup-skip", "setup-a11y-open",
// "setup-a11y-skip"), so a test or an assistive tool finds them.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>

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

// Shared pieces (UI thread; `tr` is applied by the caller).
struct SetupFrame {
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  const Model& m;
  std::string tr(std::string_view text) const;
  bool compact() const { return ui.width() > 0 && ui.width() < kCompactWidth; }
};
void statusPill(const SetupFrame& f, std::string_view key, std::string text, Tone tone);
void setupNoteCard(const SetupFrame& f, std::string_view key, std::string text, Tone tone);
// A button that runs `action` when activated; `primary` is the stage's main
// action. Disabled buttons run nothing.
void actionButton(const SetupFrame& f, std::string_view key, std::string text, bool primary, bool disabled,
                  const std::function<void()>& action);

// Stage bodies (welcome_stage.cc, migration_views.cc). The welcome fills
// the page below the caption strip (`inset` high when the window draws its
// own caption); the others are drawn inside the setup card.
void welcomeStage(const SetupFrame& f, const Actions& a, float inset);
void accessibilityStage(const SetupFrame& f, const Actions& a);
void migrationStage(const SetupFrame& f, const Actions& a, Fields& fields);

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
