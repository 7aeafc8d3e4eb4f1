// The pieces the plug-in settings pages draw alike: the head row of a
// field, the "%d 项" count beside a list's title and the rows of an
// editable list; and, for the built-in plug-ins' own pages (the guard's and
// the smart preview's), the frame they draw with, its save, their switch
// rows and their fields committed on Enter.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;

// The column one field of a settings page stands in: its head, then its
// control or rows.
ui::Style fieldColumn();

// Opens the row keyed "head" of a field: a growing text column first, the
// field's buttons at the far end. The caller fills and closes it.
void openFieldHead(ui::Ui& ui);

// A form's save bar keyed `key`: `status` draws the status line in a
// growing box keyed "status" at the start, `buttons` the buttons in a row
// keyed "buttons" at the far end.
void saveBar(ui::Ui& ui, std::string_view key, const std::function<void()>& status,
             const std::function<void()>& buttons);

// The gray "%d 项" tag keyed "count" beside a list's title; nothing for an
// empty list.
void listCountTag(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, size_t count);

// The rows of an editable list in a box keyed "items", each keyed by its
// index: `control(i)` draws item i in a growing box keyed `slot`, beside a
// quiet "删除" button keyed "remove". Without items, the "暂无配置项" line
// keyed "empty" in the text role `emptyRole`. Returns the row whose delete
// was clicked: the rows after it are not drawn, as they move up once the
// caller erases it and are drawn again next frame.
std::optional<size_t> editableListRows(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, size_t count,
                                       std::string_view slot, int emptyRole, bool disabled,
                                       const std::function<void(size_t)>& control);

// What a built-in plug-in's page draws with: the frame's configuration copy
// and the plug-in's instance record in it, whether the plug-in is enabled,
// and whether a mutation runs (`showBusy` dims the controls once it has run
// a while; `busy` drops a commit at once).
struct builtinPageFrame {
  const pluginsView& v;
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  localconfig::Config& copy;
  localconfig::Instance& inst;
  bool enabled = true;
  bool showBusy = false, busy = false;
  std::string revision;  // the configuration revision the mirror holds; "" without one

  builtinPageFrame(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config& copy,
                   localconfig::Instance& inst);

  // Whether a commit may go out now: there is a mirror and no mutation runs.
  bool canSave() const;
  // Writes the enabled flag into the instance record, stores it under `id`
  // in the copy and saves the copy; the rows drawn after this one see the
  // save as running. Only after canSave().
  void commit(std::string_view id);
};

// A switch keyed "switch" showing `on`, labelled `title` for assistive
// technology only; the new value when flipped.
std::optional<bool> rowSwitch(builtinPageFrame& f, const std::string& title, bool on, bool disabled);

// A text field keyed `key` in a box `width` wide keyed `key`-box, showing
// the translated `error` (a catalogue key) when there is one. `commit` runs
// when Enter is pressed in it while it is enabled and no mutation runs.
void enterField(builtinPageFrame& f, const std::string& key, float width, const std::string& label, std::string& draft,
                const std::string& error, const std::string& placeholder, bool disabled,
                const std::function<void()>& commit);

}  // namespace kivo::desktopui
