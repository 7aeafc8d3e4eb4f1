/*
 * Draws the settings form of an external plug-in by walking its schema again on each frame: a
 * control starts from the value in the form's map and an edit goes straight back into that map.
 * propertyView picks the editor for one property, and nested objects lead back into it with a copy
 * of their members that is stored again afterwards. The validity verdicts are combined on the way
 * up to externalPluginSettings, which keeps the result in the form and lets it decide whether
 * saving is possible. A form has to be loaded and ready before its fields are drawn; until then a
 * retry card takes their place. The creation of further plug-in instances is drawn here too and
 * runs through the window's mutation port.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_form_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"
#include "app/desktop/internal/desktopui/plugins/plugin_page_parts.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

namespace {

// Gives the text a field shows for a value. Strings and numbers share the member s, so a number
// keeps its literal spelling ("1.50" stays "1.50" instead of becoming 1.5). Null becomes the empty
// text, and lists and objects come out as compact JSON.
std::string valueText(const settings::Value& v) {
  switch (v.kind) {
    case settings::Value::kString:
    case settings::Value::kNumber:
      return v.s;
    case settings::Value::kBool:
      return v.b ? "true" : "false";
    case settings::Value::kNull:
      return "";
    default:
      return settings::WriteCompact(v);
  }
}

settings::Value stringValue(std::string s) {
  settings::Value v;
  v.kind = settings::Value::kString;
  v.s = std::move(s);
  return v;
}

// The properties in display order: the UI order, then the name.
std::vector<std::string> orderedProperties(const settings::Schema& s) {
  std::vector<std::string> names;
  for (const auto& [name, node] : s.properties) names.push_back(name);
  // The sort has to be stable: names were collected in the order of the property map, and that
  // order decides between properties of equal rank. A property without a ui block ranks 0, so one
  // with order -1 comes before it and one with order 1 after it.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto order = [&](const std::string& n) {
      const settings::Schema& node = s.properties.at(n);
      return node.ui ? node.ui->order : 0;
    };
    return order(a) < order(b);
  });
  return names;
}

}  // namespace

// Works out the texts the minus and plus buttons would put into a number field, one below and one
// above the current text. A step that would leave the range stays unset, and both stay unset when
// the text is not a usable number. The result is text because number values are kept as text.
numberSteps stepsFor(const pluginsView& v, const settings::Schema& node, std::string_view text) {
  constexpr double kSafe = 9007199254740991.0;  // 2^53 - 1: where integers stay exact
  // An absent bound falls back to the range in which doubles count whole numbers exactly. Beyond
  // it x + 1 can round back to x, and a click would change nothing.
  const double lo = node.minimum.value_or(-kSafe);
  const double hi = node.maximum.value_or(kSafe);
  numberSteps out;
  const std::string t(text);
  char* end = nullptr;
  const double x = t.empty() ? 0 : std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so comparing end with the end of the text
  // rejects "12px". It also accepts "nan" and "inf" and returns infinity for "1e999"; the last two
  // tests turn those away. The test for empty text comes first because end is still null then.
  if (t.empty() || end != t.c_str() + t.size() || std::isnan(x) || std::fabs(x) > 1.7976931348623157e308) return out;
  // Text that fails the field's own validation gets no step in either direction, so the user has
  // to correct it by typing.
  if (!pluginFieldError(v, node, settings::Value{.kind = settings::Value::kNumber, .s = t}).empty()) return out;
  auto format = [&](double d) {
    // Integers are printed without fraction or exponent, so stepping "1e3" up gives "1001".
    if (node.type == "integer") return fmt::format("{:.0f}", std::round(d));
    std::string s = settings::Shortest(d);
    if (s.find_first_of("eE") != std::string::npos) {
      // Rewrites exponent notation as plain digits. The fixed format always contains a decimal
      // point, so trimming zeros stops there and cannot eat into the whole part: 1e+21 is printed
      // with 17 zeros after the point, loses them, then loses the point, and keeps its 21 zeros.
      s = fmt::format("{:.17f}", d);
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  // Bounds are inclusive and a step is not shortened to reach them: with a maximum of 10, "9"
  // steps up to "10", while "9.5" has no upward step because 10.5 is too large.
  if (x - 1 >= lo) out.down = format(x - 1);
  if (x + 1 <= hi) out.up = format(x + 1);
  return out;
}

namespace {

using valueMap = std::map<std::string, settings::Value>;

// What the editors share during one pass over the form. Apart from the flag it holds only
// references, so it must not outlive the call that built it.
struct fieldFrame {
  const pluginsView& v;
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  pluginSettingsForm& form;
  bool disabled;
};

// One item of a list; true when valid.
bool listItemControl(fieldFrame& f, const settings::Schema& node, const std::string& label, settings::Value& item) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  if (node.enum_values) {
    std::vector<desktopkit::SelectItem> items;
    for (const settings::Value& e : *node.enum_values) {
      // The choice is identified by its JSON text, which keeps entries of different kinds apart:
      // the string "1" is written with its quotes, the number 1 without. The label drops the
      // quotes for string entries.
      items.push_back({settings::WriteCompact(e),
                       node.type == "string" && e.kind == settings::Value::kString ? e.s : settings::WriteCompact(e)});
    }
    std::string selected = settings::WriteCompact(item);
    ui.Key("enum");
    if (desktopkit::Select(f.kit, ui, {.Items = items, .Value = &selected, .Label = label, .Disabled = f.disabled})
            .Changed) {
      // The chosen JSON text is wrapped as the member of an object, because the decoder hands back
      // a map of members; the text 5 becomes {"value":5}. If decoding fails the item keeps its
      // former value.
      if (auto m = settings::DecodeValues("{\"value\":" + selected + "}"); m && m->contains("value")) {
        item = m->at("value");
      }
    }
    return pluginFieldError(v, node, item).empty();
  }
  if (node.type == "boolean") {
    // An item that is not a boolean is shown as off and is replaced only once the switch is used.
    bool value = item.kind == settings::Value::kBool && item.b;
    ui.Key("boolean");
    if (revorir::Switch(f.kit.rv(), ui, &value, {.Label = label, .HideLabel = true, .Disabled = f.disabled}).changed) {
      item.kind = settings::Value::kBool;
      item.b = value;
    }
    return true;
  }
  const bool number = node.type == "number" || node.type == "integer";
  std::string typed = valueText(item);
  // The message passed to the field judges the text as it stood before this frame's typing, so it
  // follows an edit one frame later. The verdict returned at the end is taken again from the
  // updated item.
  const settings::Value probe =
      number ? settings::Value{.kind = settings::Value::kNumber, .s = typed} : stringValue(typed);
  ui.Key(number ? "number" : "input");
  if (desktopkit::TextField(f.kit, ui,
                            {.Label = label, .Value = &typed, .Disabled = f.disabled, .Error = pluginFieldError(v, node, probe)})
          .Changed) {
    item.kind = number ? settings::Value::kNumber : settings::Value::kString;
    item.s = typed;
  }
  // Judges the item's text in the kind the field expects, even if the item still holds another
  // kind: a null item of a number list is checked as a number with empty text.
  const settings::Value now = number ? settings::Value{.kind = settings::Value::kNumber, .s = valueText(item)}
                                     : stringValue(valueText(item));
  return pluginFieldError(v, node, now).empty();
}

// The quiet "移除" button of an optional field; true when clicked.
bool removeButton(fieldFrame& f) {
  f.ui.Key("unset-btn");
  return desktopkit::Button(f.kit, f.ui, "",
                            {.Variant = desktopkit::ButtonQuiet,
                             .Size = desktopkit::SizeSmall,
                             .Icon = "dismiss",
                             .Label = f.v.tr("移除"),
                             .Tooltip = f.v.tr("移除"),
                             .Disabled = f.disabled})
      .activated;
}

// Opens the growing column keyed "text" a field's head starts with: its
// title and description. The caller closes it.
void openTextColumn(ui::Ui& ui) {
  ui::Style textCol;
  textCol.grow = 1;
  textCol.gap = 2;
  ui.Key("text");
  ui.Open(ui::Kind::Box, textCol);
}

// A list of scalars: a head with the count and "添加", one row per item
// with its control and a delete button; true when valid.
bool listEditor(fieldFrame& f, valueMap& vals, const std::string& name, const std::string& ptr,
                const std::string& title, const std::string& description, const settings::Schema& node,
                bool required) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  auto it = vals.find(name);
  std::vector<settings::Value> items;
  // A value that is absent or not a list is edited as an empty list.
  if (it != vals.end() && it->second.kind == settings::Value::kArray) items = it->second.arr;
  bool removed = false;
  ui::Style col;
  col.gap = 8;
  col.padding = ui::Edges::XY(16, 10);
  ui.Key(ptr);
  ui.Open(ui::Kind::Box, col);
  openFieldHead(ui);
  openTextColumn(ui);
  ui::Style label;
  label.axis = ui::Axis::Row;
  label.wrap = true;
  label.gap = 6;
  ui.Key("label");
  ui.Open(ui::Kind::Box, label);
  ui.Key("l");
  f.kit.Text(ui, title);
  listCountTag(v, ui, f.kit, items.size());
  ui.Close();
  if (!description.empty()) {
    ui.Key("d");
    f.kit.Text(ui, description, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  }
  ui.Close();
  ui::Style actions;
  actions.axis = ui::Axis::Row;
  actions.gap = 6;
  actions.shrink = 0;
  ui.Key("actions");
  ui.Open(ui::Kind::Box, actions);
  // Without max_items a list is never full. The count is taken before this frame's addition, so a
  // list with a limit of 3 still accepts one at size 2 and disables the button at size 3.
  const bool full = node.max_items && static_cast<int64_t>(items.size()) >= *node.max_items;
  ui.Key("add");
  const bool add = desktopkit::Button(f.kit, ui, v.tr("添加"),
                                      {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall, .Icon = "add",
                                       .Disabled = f.disabled || full})
                       .activated;
  if (!required) removed = removeButton(f);
  ui.Close();
  ui.Close();
  // The early return still has to close the column opened above, or the boxes that follow would
  // end up inside it. Removing an optional list leaves nothing to validate, so the answer is true.
  if (removed) {
    ui.Close();
    vals.erase(name);
    f.form.touched.erase(ptr);
    return true;
  }
  // Adding before the rows are drawn makes the new item appear, and be validated, in this same
  // frame. The item schema is dereferenced unchecked here; propertyView calls this editor only
  // when there is one.
  if (add && !full) items.push_back(initialFieldValue(*node.items));
  bool valid = true;
  const auto gone = editableListRows(
      v, ui, f.kit, items.size(), "ctrl", desktopkit::TextBody, f.disabled, [&](size_t i) {
        ui.Key("value");
        ui.Open(ui::Kind::Box, {});
        // The control is called before valid is consulted. With the operands swapped, the first
        // invalid item would short-circuit the call and the items after it would not be drawn.
        valid = listItemControl(f, *node.items, title + " " + std::to_string(i), items[i]) && valid;
        ui.Close();
      });
  // The deletion waits until all rows are drawn, so the indices used by the row callback stay
  // correct during the loop.
  if (gone) items.erase(items.begin() + static_cast<std::ptrdiff_t>(*gone));
  settings::Value list;
  list.kind = settings::Value::kArray;
  list.arr = items;
  const std::string err = pluginFieldError(v, node, list);
  // The list is stored on each frame, edited or not, so a required list without a value gets an
  // array as soon as it is drawn. The error is worked out first because the list is moved from
  // here.
  vals[name] = std::move(list);
  if (!err.empty()) {
    ui.Key("err");
    f.kit.Text(ui, err, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneError});
  }
  ui.Close();
  return valid && err.empty();
}

// The groups of an object's properties by their localized names, in the
// order they first appear, each listing its properties in display order.
std::vector<std::pair<std::string, std::vector<std::string>>> schemaGroups(const pluginsView& v,
                                                                             const settings::Schema& s) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const std::string& name : orderedProperties(s)) {
    const std::string group = settings::Localized(s.properties.at(name), v.language).group;
    // A linear search keeps the groups in order of first appearance, which a map keyed by name
    // would not. Properties a, b and c in groups "Net", "Log" and "Net" give Net with a and c,
    // then Log with b.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (it == groups.end()) {
      groups.push_back({group, {}});
      // push_back may move the vector's storage, so the iterator is taken afresh from the end.
      it = groups.end() - 1;
    }
    it->second.push_back(name);
  }
  return groups;
}

// The head of an object or multi-line field: its title and description,
// and the remove button of an optional one; true when that was clicked.
bool fieldHead(fieldFrame& f, const std::string& title, const std::string& description, bool required) {
  ui::Ui& ui = f.ui;
  openFieldHead(ui);
  openTextColumn(ui);
  ui.Key("l");
  f.kit.Text(ui, title, {.Strong = true});
  if (!description.empty()) {
    ui.Key("d");
    f.kit.Text(ui, description, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  }
  ui.Close();
  // For a required field the short circuit means the remove button is not drawn at all, not merely
  // ignored.
  const bool removed = !required && removeButton(f);
  ui.Close();
  return removed;
}

// Declared ahead because the two functions call each other: propertyView draws an object through
// nestedObject, which calls it again for each member.
bool propertyView(fieldFrame& f, const settings::Schema& parent, valueMap& vals, const std::string& name,
                  const std::string& parentPtr);

// Opens the column of an object or multi-line field with its head. When
// the head's remove button was clicked, closes the column again and drops
// the field's value: true then, and nothing more is drawn for it.
bool openWithHead(fieldFrame& f, valueMap& vals, const std::string& name, const std::string& ptr,
                  const std::string& title, const std::string& description, bool required) {
  f.ui.Open(ui::Kind::Box, fieldColumn());
  // On this return the column stays open, and the caller has to close it after drawing the field's
  // content.
  if (!fieldHead(f, title, description, required)) return false;
  f.ui.Close();
  vals.erase(name);
  f.form.touched.erase(ptr);
  return true;
}

// The fields of a nested object in a card of their own, under the headings
// of their named groups; true when all are valid.
bool nestedObject(fieldFrame& f, const settings::Schema& s, valueMap& vals, const std::string& ptr) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  ui::Style card;
  card.min_width = 0;
  card.radius = ui::Corners::All(8);
  card.border_width = 1;
  card.background = deviceInsetBg(f.kit.Dark, f.kit.Colors, false);
  card.border_color = deviceCardBorder(f.kit.Dark, f.kit.Colors);
  card.clip = true;
  ui.Key("nested-card");
  ui.Open(ui::Kind::Box, card);
  bool valid = true;
  for (const auto& [group, names] : schemaGroups(v, s)) {
    if (!group.empty()) {
      ui::Style heading;
      heading.padding = ui::Edges::XY(14, 8);
      // The prefix keeps a heading's key apart from the keys of the fields beside it, which are
      // field pointers.
      ui.Key("ng-" + group);
      ui.Open(ui::Kind::Box, heading);
      f.kit.Text(ui, group, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true});
      ui.Close();
    }
    for (const std::string& name : names) valid = propertyView(f, s, vals, name, ptr) && valid;
  }
  ui.Close();
  return valid;
}

// What every editor of one property reads: its schema, where it sits in
// the form and its localized texts.
struct propertyAt {
  // The references point at locals and arguments of propertyView, so this must not be kept beyond
  // that call, for instance in a callback that runs later.
  const settings::Schema& node;
  const std::string& name;
  const std::string& ptr;
  const settings::Text& text;
  const std::string& title;
  bool required;
};

// A write-only property: a password field over a value the form never
// reads back, "stored" when the plug-in already keeps one; true when valid.
bool secretProperty(fieldFrame& f, valueMap& vals, const propertyAt& at) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  const std::string& name = at.name;
  // The map entry tells three cases apart: no entry means the user has not touched the secret,
  // null means it is to be cleared, and a string is its replacement.
  auto it = vals.find(name);
  const bool present = it != vals.end();
  // The pointer is looked up before at() is used, since at() throws for an unknown key. An entry
  // that is present but false counts as not stored.
  const bool stored = f.form.state.secrets.contains(at.ptr) && f.form.state.secrets.at(at.ptr);
  std::string typed = present && it->second.kind == settings::Value::kString ? it->second.s : "";
  const bool isNull = present && it->second.kind == settings::Value::kNull;
  desktopkit::SettingsRow(f.kit, ui, at.title, at.text.description, false, {}, [&] {
    ui::Style box;
    box.width = 220;
    ui.Key("pw-box");
    ui.Open(ui::Kind::Box, box);
    ui.Key("password");
    // Only text typed into this form is ever put in the field; a stored secret shows through the
    // placeholder alone, and only while untouched. An untouched or cleared secret gets no error
    // message.
    desktopkit::FieldResult r = desktopkit::TextField(
        f.kit, ui,
        {.Label = at.title,
         .Value = &typed,
         .Placeholder = stored && !present ? v.tr("已加密保存") : v.tr("未设置"),
         .Password = true,
         .Disabled = f.disabled,
         .Error = present && !isNull ? pluginFieldError(v, at.node, it->second) : ""});
    ui.Close();
    if (r.Changed) vals[name] = stringValue(typed);
    // The clear button is offered only for an optional secret that has something to clear: a
    // stored one not yet cleared, or text just typed.
    if (!at.required && ((stored && !isNull) || !typed.empty())) {
      ui.Key("clear");
      if (desktopkit::Button(f.kit, ui, "",
                             {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "dismiss",
                              .Label = v.tr("清除"), .Tooltip = v.tr("清除"), .Disabled = f.disabled})
              .activated) {
        // Assigns an entry instead of erasing it, because an absent entry would read as
        // "untouched" and the clearing would be lost. Coming after the field's own change, a click
        // on clear wins over typing in the same frame.
        vals[name] = settings::Value{};
      }
    }
  });
  // The row may have added an entry, so the lookup is repeated. An untouched secret is valid if
  // one is stored or none is required; a cleared one is valid only when optional.
  it = vals.find(name);
  if (it == vals.end()) return stored || !at.required;
  if (it->second.kind == settings::Value::kNull) return !at.required;
  return pluginFieldError(v, at.node, it->second).empty();
}

// An optional property without a value: a plain string is typed straight
// into an empty field; any other kind shows "not set" and a set button
// that gives it its initial value.
void unsetProperty(fieldFrame& f, valueMap& vals, const propertyAt& at, bool widgetInput) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  desktopkit::SettingsRow(f.kit, ui, at.title, at.text.description, false, {}, [&] {
    if (at.node.type == "string" && !at.node.enum_values && widgetInput) {
      std::string typed;
      ui::Style box;
      box.width = 220;
      // Keyed as the field drawn once a value is set, so the first
      // character typed does not take the focus (and the rest) away.
      ui.Key("input-box");
      ui.Open(ui::Kind::Box, box);
      ui.Key("input");
      desktopkit::FieldResult r = desktopkit::TextField(
          f.kit, ui, {.Label = at.title, .Value = &typed, .Placeholder = v.tr("未设置"), .Disabled = f.disabled});
      ui.Close();
      // Only text creates a value, so leaving the field empty keeps the property unset.
      if (r.Changed && !typed.empty()) vals[at.name] = stringValue(typed);
      return;
    }
    ui.Key("unset");
    f.kit.Text(ui, v.tr("未设置"), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
    ui.Key("set");
    if (desktopkit::Button(f.kit, ui, v.tr("设置"),
                           {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Disabled = f.disabled})
            .activated) {
      // The proper editor takes over on the next frame, when propertyView finds a value present.
      vals[at.name] = initialFieldValue(at.node);
    }
  });
}

// A string drawn as a text area under its head; true when valid.
bool textareaProperty(fieldFrame& f, valueMap& vals, const propertyAt& at) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  if (openWithHead(f, vals, at.name, at.ptr, at.title, at.text.description, at.required)) return true;
  auto it = vals.find(at.name);
  std::string typed = it != vals.end() ? valueText(it->second) : valueText(initialFieldValue(at.node));
  ui::Style area;
  area.height = 88;
  area.align_self = ui::Align::Stretch;
  ui.Key("textarea-box");
  ui.Open(ui::Kind::Box, area);
  // The toolkit's editor is one line: line breaks already in the value
  // or pasted in are kept as they are; Enter adds none.
  ui.Key("textarea");
  desktopkit::TextField(f.kit, ui, {.Label = at.title, .Value = &typed, .Disabled = f.disabled});
  ui.Close();
  const std::string err = pluginFieldError(v, at.node, stringValue(typed));
  // Stored on each frame whether edited or not, so a required text without a value takes on its
  // initial text once drawn. The check above runs first because typed is moved from here, and it
  // already sees this frame's typing.
  vals[at.name] = stringValue(std::move(typed));
  if (!err.empty()) {
    ui.Key("err");
    f.kit.Text(ui, err, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneError});
  }
  ui.Close();
  return err.empty();
}

// The select of an enumerated property; sets `next` to the chosen entry
// and returns true when the choice changed this frame.
bool enumEditor(fieldFrame& f, const propertyAt& at, const settings::Value& current, settings::Value& next) {
  ui::Ui& ui = f.ui;
  std::vector<desktopkit::SelectItem> items;
  const auto& entries = *at.node.enum_values;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string label;
    // Translated labels are matched to entries by position, so they are used only when the counts
    // agree. Three entries with two labels all fall back to their own text, since a partial match
    // could name the wrong entry.
    if (at.text.option_labels.size() == entries.size()) {
      label = at.text.option_labels[i];
    } else if (at.node.type == "string" && entries[i].kind == settings::Value::kString) {
      label = entries[i].s;
    } else {
      label = settings::WriteCompact(entries[i]);
    }
    items.push_back({settings::WriteCompact(entries[i]), label});
  }
  std::string selected = settings::WriteCompact(current);
  ui::Style box;
  box.width = 240;
  ui.Key("enum-box");
  ui.Open(ui::Kind::Box, box);
  ui.Key("enum");
  desktopkit::SelectResult r =
      desktopkit::Select(f.kit, ui, {.Items = items, .Value = &selected, .Label = at.title, .Disabled = f.disabled});
  ui.Close();
  if (!r.Changed) return false;
  // When the text does not decode, next keeps the copy of the current value the caller put there,
  // though the change is still reported.
  if (auto m = settings::DecodeValues("{\"value\":" + selected + "}"); m && m->contains("value")) {
    next = m->at("value");
  }
  return true;
}

// The field of a string or number property (a number with its steppers);
// sets `next` to the typed value and returns true when it changed this
// frame.
bool typedEditor(fieldFrame& f, const propertyAt& at, const settings::Value& current, bool showErrors,
                 settings::Value& next) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  const bool number = at.node.type == "number" || at.node.type == "integer";
  std::string typed = valueText(current);
  ui::Style box;
  box.width = number ? 132 : 220;
  ui.Key(number ? "num-box" : "input-box");
  ui.Open(ui::Kind::Box, box);
  settings::Value probe = number ? settings::Value{.kind = settings::Value::kNumber, .s = typed} : stringValue(typed);
  ui.Key(number ? "number" : "input");
  // A number shows its error at once. A string waits until it has a value or was touched, so a
  // required text nobody has filled in yet does not start out in red.
  desktopkit::FieldResult r = desktopkit::TextField(
      f.kit, ui,
      {.Label = at.title, .Value = &typed, .Disabled = f.disabled,
       .Error = showErrors || number ? pluginFieldError(v, at.node, probe) : ""});
  ui.Close();
  if (number) {
    // The steppers: a click wins over typing in the same frame.
    const numberSteps st = stepsFor(v, at.node, typed);
    auto stepper = [&](const char* key, const char* icon, const std::string& verb, const auto& to) {
      const std::string label = verb + at.title;
      ui.Key(key);
      // The button is disabled when there is no step, and the step is tested again before it is
      // dereferenced. A click then takes the same path as typing, through the changed flag.
      if (desktopkit::Button(f.kit, ui, "",
                             {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = icon,
                              .Label = label, .Tooltip = label, .Disabled = f.disabled || !to})
              .activated &&
          to) {
        typed = *to;
        r.Changed = true;
      }
    };
    stepper("dec", "remove", v.tr("减少"), st.down);
    stepper("inc", "add", v.tr("增加"), st.up);
  }
  if (!r.Changed) return false;
  // The text is stored as typed, even a lone "-" on the way to "-5". The field is refilled from
  // the value on each frame, so refusing half-typed input would wipe it out under the user's
  // hands.
  next.kind = number ? settings::Value::kNumber : settings::Value::kString;
  next.s = typed;
  return true;
}

// A scalar property in one settings row: select, switch or field, and
// the remove button of an optional one; true when valid.
bool scalarProperty(fieldFrame& f, valueMap& vals, const propertyAt& at) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  const std::string& name = at.name;
  auto it = vals.find(name);
  const bool present = it != vals.end();
  // A copy, because the row below may replace or erase the entry it came from.
  const settings::Value current = present ? it->second : initialFieldValue(at.node);
  const bool showErrors = present || f.form.touched.contains(at.ptr);
  bool valid = true;
  desktopkit::SettingsRow(f.kit, ui, at.title, at.text.description, false, {}, [&] {
    bool changed = false;
    settings::Value next = current;
    if (at.node.enum_values) {
      changed = enumEditor(f, at, current, next);
    } else if (at.node.type == "boolean") {
      bool value = current.kind == settings::Value::kBool && current.b;
      ui.Key("boolean");
      auto st = revorir::Switch(f.kit.rv(), ui, &value, {.Label = at.title, .HideLabel = true, .Disabled = f.disabled});
      if (st.changed) {
        next.kind = settings::Value::kBool;
        next.b = value;
        changed = true;
      }
    } else {
      changed = typedEditor(f, at, current, showErrors, next);
    }
    // Drawing alone does not store a value here, unlike in the list and text area editors: a
    // required property without one shows its initial value, which enters the map only when the
    // control changes.
    if (changed) {
      f.form.touched.insert(at.ptr);
      vals[name] = next;
    } else if (present) {
      vals[name] = next;
    }
    // Comes after the edit is stored, so removing wins over a change in the same frame. The return
    // leaves only the row's callback; valid is still true, as fits an absent optional property.
    if (!at.required && removeButton(f)) {
      vals.erase(name);
      f.form.touched.erase(at.ptr);
      return;
    }
    auto now = vals.find(name);
    if (now != vals.end()) {
      valid = pluginFieldError(v, at.node, now->second).empty();
    } else {
      // With nothing stored, a required property is judged by the initial value on display.
      valid = !at.required || pluginFieldError(v, at.node, current).empty();
    }
  });
  return valid;
}

// One property of an object (the form's top level or a nested one),
// keyed by its field pointer; true when valid.
bool propertyView(fieldFrame& f, const settings::Schema& parent, valueMap& vals, const std::string& name,
                  const std::string& parentPtr) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  const settings::Schema& node = parent.properties.at(name);
  const bool required = std::find(parent.required.begin(), parent.required.end(), name) != parent.required.end();
  // Pointers grow by one escaped step per level, so member "a/b" of the object "auth" becomes
  // "/auth/a~1b". The same text serves as the control's key, as the entry in touched and as the
  // lookup for stored secrets, so the three have to be built alike.
  const std::string ptr = parentPtr + pointerStep(name);
  const settings::Text text = settings::Localized(node, v.language);
  const std::string title = text.title.empty() ? name : text.title;
  const propertyAt at{node, name, ptr, text, title, required};
  auto it = vals.find(name);
  const bool present = it != vals.end();
  ui.Key(ptr);
  // Secrets are handled before the check for absent optional values. Otherwise an untouched
  // optional secret would be drawn as "not set" even when the plug-in keeps one.
  if (node.write_only) return secretProperty(f, vals, at);
  const bool widgetInput = !node.ui || node.ui->widget.empty() || node.ui->widget == "input";
  if (!required && !present) {
    unsetProperty(f, vals, at, widgetInput);
    return true;
  }
  if (node.type == "array" && node.items) {
    return listEditor(f, vals, name, ptr, title, text.description, node, required);
  }
  if (node.type == "object") {
    if (openWithHead(f, vals, name, ptr, title, text.description, required)) return true;
    // Members are edited in a copy, and a value that is not an object starts out empty.
    valueMap members = present && it->second.kind == settings::Value::kObject ? it->second.obj : valueMap{};
    const bool valid = nestedObject(f, node, members, ptr);
    ui.Close();
    settings::Value obj;
    obj.kind = settings::Value::kObject;
    obj.obj = std::move(members);
    // Each level stores its copy into the map it was given, so an edit deep inside reaches the
    // form's values within the same frame. This happens without an edit too: a required object
    // gains a value by being drawn.
    vals[name] = std::move(obj);
    return valid;
  }
  // Tested ahead of the scalar editors, so a string that asks for a text area gets one even if it
  // also lists enum entries.
  if (node.type == "string" && node.ui && node.ui->widget == "textarea") return textareaProperty(f, vals, at);
  return scalarProperty(f, vals, at);
}

}  // namespace

bool pluginFormDirty(const pluginSettingsForm& form) { return form.isDirty(); }

// Proposes the first free id from ".2" to ".99": with base "sync" and "sync.2" installed it
// returns "sync.3". When all of them are taken it returns the ".extra" id without comparing it
// with the installed ones.
std::string nextSuggestedInstanceID(std::string_view base, const std::vector<api::PluginInfo>& installed) {
  for (int n = 2; n <= 99; ++n) {
    std::string id = std::string(base) + "." + std::to_string(n);
    bool taken = false;
    for (const api::PluginInfo& p : installed) taken = taken || p.id == id;
    if (!taken) return id;
  }
  return std::string(base) + ".extra";
}

void createPluginInstance(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p) {
  builtinPluginSettings& page = v.pluginSettings;
  const bool showBusy = v.live && v.live->showBusy();
  const std::vector<api::PluginInfo> none;
  const std::string suggestion = nextSuggestedInstanceID(p.implementation_id,
                                                         v.live ? v.live->snapshot.parts().externalPlugins : none);
  ui::Style row = pluginRow(0);
  ui.Key("create-instance-toggle-row");
  ui.Open(ui::Kind::Box, row);
  ui.Key("create-instance-toggle");
  if (desktopkit::Button(kit, ui, v.tr("新增同步实例"),
                         {.Variant = desktopkit::ButtonLink, .Icon = page.createInstanceOpen ? "chevronDown" : "chevronRight"})
          .activated) {
    page.createInstanceOpen = !page.createInstanceOpen;
    // The suggestion is filled in only on opening and only into a blank field, so a name typed
    // before the section was folded survives.
    if (page.createInstanceOpen && textutil::TrimSpace(page.instanceName).empty()) page.instanceName = suggestion;
  }
  ui.Close();
  if (!page.createInstanceOpen) return;
  ui.Key("create-instance-group");
  desktopkit::SettingsGroup(kit, ui, v.tr("新增同步实例"), {}, "", [&] {
    ui.Key("create-instance-row");
    desktopkit::SettingsRow(kit, ui, v.tr("实例 ID"), v.tr("新实例使用独立设置和私有数据。配置并启用后重启生效。"), false, {},
                            [&] {
                              ui::Style controls = pluginRow(8);
                              ui.Key("create-instance-controls");
                              ui.Open(ui::Kind::Box, controls);
                              ui::Style box;
                              box.width = 200;
                              ui.Key("instance-id");
                              ui.Open(ui::Kind::Box, box);
                              desktopkit::TextField(kit, ui,
                                                    {.Label = v.tr("实例 ID"),
                                                     .Value = &page.instanceName,
                                                     .Placeholder = suggestion,
                                                     .Disabled = showBusy});
                              ui.Close();
                              ui.Key("create-instance-btn");
                              // The click is remembered and acted on after the box is closed, so
                              // the early return below cannot leave it open.
                              const bool clicked =
                                  desktopkit::Button(kit, ui, v.tr("创建实例"), {.Variant = desktopkit::ButtonSecondary, .Disabled = showBusy})
                                      .activated;
                              ui.Close();
                              if (!clicked || !v.live || !v.live->core) return;
                              // Blanks around the name are dropped, and a name of nothing but
                              // blanks falls back to the suggestion shown as placeholder.
                              std::string id(textutil::TrimSpace(page.instanceName));
                              if (id.empty()) id = suggestion;
                              page.instanceName.clear();
                              // What the request needs is copied out before it is handed over, so
                              // the callback does not reach into the page or the mirror. The
                              // client is passed as a plain pointer and has to outlive the call.
                              // The revision is the one on screen at the moment of the click.
                              api::Client* client = v.live->core->client;
                              const std::string impl = p.implementation_id;
                              const std::string revision = configRevision(v.live->configState);
                              v.port.mutate(
                                  [client, id, impl, revision](const runtime::Context& ctx) -> Status {
                                    if (auto r = client->CreatePluginInstance(ctx, id, impl, revision); !r) {
                                      return Fail(r.error());
                                    }
                                    return Ok();
                                  },
                                  v.tr("实例已创建。请配置并启用。"), kMutationTimeout);
                            });
  });
}

bool pluginFormTopLevel(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, pluginSettingsForm& form) {
  const bool disabled = v.live && v.live->showBusy();
  fieldFrame f{v, ui, kit, form, disabled};
  bool valid = true;
  const auto groups = schemaGroups(v, form.schema);
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& [group, names] = groups[i];
    // An unnamed group is titled as the plug-in's settings when it is the only one, and as
    // "general" when it stands beside named groups.
    const std::string title = !group.empty() ? group : groups.size() == 1 ? v.tr("插件设置") : v.tr("常规");
    ui.Key("schema-group-" + std::to_string(i));
    desktopkit::SettingsGroup(kit, ui, title, {}, "", [&] {
      // The empty parent pointer marks the top level. Here the fields edit the form's values
      // directly, without the copy a nested object uses.
      for (const std::string& name : names) valid = propertyView(f, form.schema, form.values, name, "") && valid;
    });
  }
  return valid;
}

void externalPluginSettings(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool taskRuns,
                            const api::PluginInfo& p) {
  builtinPluginSettings& page = v.pluginSettings;
  const bool busy = !v.live || v.live->busy;
  // The first load waits until the mirror is free. refreshPluginForm does nothing while it is
  // busy, so creating the form too early would leave one that was never requested, and this branch
  // would not run again to ask for it.
  if (!page.form && !taskRuns && !busy) {
    page.form = std::make_shared<pluginSettingsForm>();
    refreshPluginForm(v, p.id, page.form, std::nullopt);
  }
  const bool disabled = taskRuns || (v.live && v.live->showBusy());
  // The extra owner keeps the form alive to the end of this frame even if a button handler makes
  // the page let go of it.
  const std::shared_ptr<pluginSettingsForm> form = page.form;
  if (form && form->ready) {
    const bool valid = pluginFormTopLevel(v, ui, kit, *form);
    // Fields are drawn before validity and dirtiness are read, because drawing is what applies
    // this frame's edits. The bar below therefore judges the values just entered.
    form->lastValid = valid;
    const bool dirty = form->isDirty();
    saveBar(
        ui, "schema-actions",
        [&] {
          // One message at a time, in this order: invalid input, pending restart, unsaved changes.
          // An invalid form the user has not changed shows no complaint, although its save button
          // is disabled all the same.
          if (!valid && (dirty || !form->touched.empty())) {
            ui.Key("invalid");
            kit.Text(ui, v.tr("请修正无效配置项后再保存。"),
                     {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneError});
          } else if (form->state.restart) {
            ui.Key("restart");
            kit.Text(ui, v.tr("配置已保存，退出并重新启动桌面端后生效。"),
                     {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
          } else if (dirty) {
            ui.Key("dirty");
            kit.Text(ui, v.tr("有未保存的更改。"),
                     {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
          }
        },
        [&] {
          ui.Key("reload-plugin-settings");
          if (desktopkit::Button(kit, ui, v.tr("重新加载"),
                                 {.Variant = desktopkit::ButtonSecondary, .Disabled = disabled})
                  .activated &&
              !taskRuns) {
            refreshPluginForm(v, p.id, form, std::nullopt);
          }
          ui.Key("save-plugin-settings");
          // The disabled look follows showBusy while the action also checks busy, so a click on a
          // button that looks enabled still sends nothing when the mirror is occupied.
          if (desktopkit::Button(kit, ui, v.tr("保存"),
                                 {.Variant = desktopkit::ButtonPrimary, .Disabled = !valid || disabled})
                  .activated &&
              valid && !busy && !taskRuns) {
            savePluginForm(v, p.id, form);
          }
        });
    return;
  }
  // Reached whenever the form is not ready, which includes the wait for the first answer as well
  // as a load that failed.
  ui.Key("schema-loading");
  desktopkit::SettingsGroup(kit, ui, v.tr("插件设置"), {}, "", [&] {
    ui.Key("retry-row");
    desktopkit::SettingsRow(kit, ui, v.tr("未能加载插件设置"), v.tr("点击重试以重新读取当前插件配置。"), false, {}, [&] {
      ui.Key("load-plugin-settings");
      // If no form exists yet, because a task was running or the mirror was busy, a click does
      // nothing; the form is created by the check at the top once both are over.
      if (desktopkit::Button(kit, ui, v.tr("重试"), {.Variant = desktopkit::ButtonSecondary, .Disabled = disabled})
              .activated &&
          form && !taskRuns) {
        refreshPluginForm(v, p.id, form, std::nullopt);
      }
    });
  });
}

}  // namespace kivo::desktopui
