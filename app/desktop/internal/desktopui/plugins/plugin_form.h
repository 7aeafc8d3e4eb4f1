// The settings form of one installed external plug-in: the record the
// service last sent, the schema it carries, the values being edited and
// the canonical bytes they were loaded as (so an edit undone exactly is
// clean again), and its loading and saving through the window's worker.
//
// Values are the settings package's value tree: numbers keep their
// literal text, objects keep their members in byte order, and secret
// fields are present only once the user typed into or cleared them (a
// secret's stored value never reaches the window). The form is never
// logged and never shown in the element dump beyond its controls, whose
// secret fields are masked.
//
// Thread-safety: the window's UI thread; the service calls run on the
// window's worker and come back as continuations.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "plugin/settings/schema.h"

namespace kivo::desktopui {

struct pluginsView;

// The largest value document the form sends.
inline constexpr size_t kPluginSettingsMaxBytes = 65536;

struct pluginSettingsForm {
  api::PluginSettings state;
  settings::Schema schema;
  std::map<std::string, settings::Value> values;
  std::string savedValues;
  std::set<std::string> touched;  // field pointers changed through a control
  std::string message;            // a catalogue key; empty after a load
  bool ready = false;
  bool lastValid = false;  // written each frame by the page that draws it

  // Takes a record; a schema or values that do not decode change nothing.
  Status load(const api::PluginSettings& record);
  bool isDirty() const;
};

// The canonical JSON of a value map; none when it cannot be written.
std::optional<std::string> encodePluginValues(const std::map<std::string, settings::Value>& values);
// A property name as one JSON Pointer step ("~" → "~0" before "/" → "~1").
std::string pointerStep(std::string_view name);
// The value a field without one starts from: its default, else its first
// enum entry, else the type's empty value.
settings::Value initialFieldValue(const settings::Schema& node);
// The translated validation message of `value` for the field; empty when valid.
std::string pluginFieldError(const pluginsView& v, const settings::Schema& node, const settings::Value& value);

// Loads the plug-in's settings into `form`, or saves `edit` and loads the
// answer; nothing while the mirror is busy. The answer is dropped when the
// page has moved to another form or plug-in.
void refreshPluginForm(const pluginsView& v, const std::string& id, const std::shared_ptr<pluginSettingsForm>& form,
                       std::optional<api::PluginSettingsEdit> edit);
// Sends the whole value map (at most 64 KiB) with the loaded revision.
void savePluginForm(const pluginsView& v, const std::string& id, const std::shared_ptr<pluginSettingsForm>& form);
// Once per frame: the persistent "unsaved changes" toast with discard and
// save while the shown plug-in's form has edits; off the plug-in's page the
// form (and its edits) goes.
void syncPluginUnsavedToast(const pluginsView& v);

}  // namespace kivo::desktopui
