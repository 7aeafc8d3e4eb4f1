// The gallery's kit page (kit-gallery --page kit): the widget kit's
// controls in fixed states, in the scheme and language of the state, one
// section after another. Each section is a function of KitSectionCtx in
// KitSections(); the split-view shell section is KitShellSection, defined
// in gallery_kit_shell.cc beside its own state (KitShellState).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::kitgallery {

// What the shell section keeps between frames (gallery_kit_shell.cc).
struct KitShellState;
// What the search section keeps between frames (gallery_kit_search.cc).
struct KitSearchState;
// What the device widgets section keeps (gallery_kit_devices.cc).
struct KitDevicesState;

struct KitPageState {
  bool dark = false;
  std::string language = "zh-CN";
  // No spinner or sweeping bar: nothing animates, the window sleeps.
  bool still = false;
  float scale = 1;

  bool start_at_login = true;
  double volume = 0.4, opacity = 0.7;
  std::string language_choice = "en";
  std::string layout = "list", view = "grid";
  bool advanced_open = true;
  bool announcement_open = true;
  std::string port = "8080", passphrase = "correct horse", code = "1234";
  std::string sort = "date";
  std::string picked;  // the last menu pick
  int clicks = 0;
  std::shared_ptr<KitShellState> shell;
  std::shared_ptr<KitSearchState> search;
  std::shared_ptr<KitDevicesState> devices;

  // The sheets section (gallery_kit_sheets.cc): which modal is up, and
  // how often the sheet finished closing. kit-gallery --open NAME starts
  // with one up ("sheet", "alert", "busy-alert" or "dialog").
  bool sheet_open = false, alert_open = false, alert_busy = false, dialog_open = false;
  bool dont_ask = false;
  int sheet_closed = 0;
};

struct KitSectionCtx {
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  KitPageState& s;
  // The catalogue's string: nothing is allocated for it.
  const std::string& tr(const char* text) const;
};

using KitSection = void (*)(KitSectionCtx&);

// Opens the card every section stands in: keyed `key`, its headline
// `title` (already translated) first. The caller adds the section's
// controls and closes the card.
void OpenKitCard(ui::Ui& ui, const desktopkit::Kit& kit, const char* key, const std::string& title);
// The page's sections in order; the shell section last.
const std::vector<KitSection>& KitSections();

// The search fields, chips, suggestions, combo field, preview frames and
// the quick look (gallery_kit_search.cc).
void KitSearchSection(KitSectionCtx& c);

// The split view, sidebar and activity rail as the main window drives
// them; the least form draws nothing.
void KitShellSection(KitSectionCtx& c);

// The action dock with three and with five devices, the transfer centre
// and a delivery card (gallery_kit_devices.cc).
void KitDevicesSection(KitSectionCtx& c);

// The sheet, the alert and the plain dialog, each behind a button.
void KitSheetsSection(KitSectionCtx& c);
// Opens the modal named as kit-gallery --open takes it; false for an
// unknown name.
bool OpenKitModal(KitPageState& s, const std::string& name);

void KitPageView(ui::Ui& ui, KitPageState& s);

}  // namespace kivo::kitgallery
