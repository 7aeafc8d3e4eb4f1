/*
 * Loads a plug-in's settings into an editable form, tells whether they were changed, words field
 * errors and saves the edits. Reading and saving share `refreshPluginForm`: it queues a job for
 * the client call, and a continuation puts the returned record into the form. Whether a form is
 * dirty is decided by comparing encoded text, so `load` and `isDirty` must encode in the same way.
 * Jobs and toast buttons hold the form weakly and check that the page still shows it before they
 * act. The live state's busy flag keeps a second request from starting while one runs.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_form.h"

#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/localapi/errors.h"

namespace kivo::desktopui {

namespace {

// Translates `key` only here, so callers can keep the untranslated text in the form's `message`.
// Every error uses the same toast ID.
void feedback(const pluginsView& v, std::string_view key) {
  if (!v.toasts) return;
  v.toasts->Error(v.tr(key), revorir::ToastOptions{.ID = std::string(kPluginFeedbackToast)});
}

// A bound as %g prints it: the shortest exact form, in exponent notation
// with two exponent digits at least outside 1e-4 .. 1e6.
std::string boundText(double d) {
  // Zero has no logarithm, so it is given exponent 0 and takes the short form below.
  const int exp = d == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(d))));
  if (exp >= -4 && exp < 6) return settings::Shortest(d);
  // The fewest mantissa digits that read back exactly; fmt writes the
  // exponent with two digits at least ("1e+06").
  std::string s = fmt::format("{:.16e}", d);
  // Tries ever longer mantissas: 1500000 has exponent 6, "2e+06" reads back as another number, and
  // "1.5e+06" is returned. Seventeen significant digits are enough for any finite double, so 16
  // decimals is the last try.
  for (int digits = 0; digits <= 16; ++digits) {
    std::string t = fmt::format("{:.{}e}", d, digits);
    if (std::strtod(t.c_str(), nullptr) == d) return t;
  }
  return s;
}

// `a` goes in before `b`, and callers pass the lower bound first, so a translation has to name the
// lower bound first too.
std::string fill2(std::string text, const std::string& a, const std::string& b) {
  return fillText(fillText(std::move(text), a), b);
}

}  // namespace

// The map keeps its keys sorted, so equal values give equal text whatever order they were edited
// in. Empty when the values can't be written.
std::optional<std::string> encodePluginValues(const std::map<std::string, settings::Value>& values) {
  settings::Value obj;
  obj.kind = settings::Value::kObject;
  obj.obj = values;
  return settings::WriteCompact(obj);
}

// Makes one JSON Pointer step: "a/b~c" becomes "/a~1b~0c". Going character by character means the
// "~" of an escape is never escaped again.
std::string pointerStep(std::string_view name) {
  std::string out = "/";
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Parses and decodes into locals first, so a record that fails leaves the form and its edits as
// they were.
Status pluginSettingsForm::load(const api::PluginSettings& record) {
  auto def = settings::Parse(record.schema.text);
  if (!def) return Fail(def.error());
  auto vals = settings::DecodeValues(record.values.text.empty() ? "{}" : record.values.text);
  if (!vals) return Fail(vals.error());
  // Encodes the decoded values, not the record's own text, whose spacing or key order could make
  // an untouched form look changed. It must come before `vals` is moved from.
  std::optional<std::string> saved = encodePluginValues(*vals);
  state = record;
  schema = def->root();
  values = std::move(*vals);
  savedValues = saved.value_or("");
  ready = true;
  touched.clear();
  message.clear();
  return Ok();
}

bool pluginSettingsForm::isDirty() const {
  if (!ready) return false;
  std::optional<std::string> now = encodePluginValues(values);
  // Values that can't be encoded count as changed.
  return !now || *now != savedValues;
}

// Takes the schema's default, else the first enum entry, else a plain value of the field's type.
settings::Value initialFieldValue(const settings::Schema& node) {
  std::optional<settings::Value> raw = node.default_value;
  if (!raw && node.enum_values && !node.enum_values->empty()) raw = node.enum_values->front();
  if (raw) {
    // Sends the raw value through the writer and decoder, so it has the same shape as values that
    // `load` decoded. The decoder yields a map of named values, hence the wrapping object. If
    // decoding fails, the type's plain value below is used.
    settings::Value obj;
    obj.kind = settings::Value::kObject;
    obj.obj["value"] = *raw;
    if (auto m = settings::DecodeValues(settings::WriteCompact(obj))) {
      if (auto it = m->find("value"); it != m->end()) return it->second;
    }
  }
  settings::Value v;
  if (node.type == "number" || node.type == "integer") {
    v.kind = settings::Value::kNumber;
    // A number is held as text, so zero has to be spelled out.
    v.s = "0";
  } else if (node.type == "boolean") {
    v.kind = settings::Value::kBool;
  } else if (node.type == "object") {
    v.kind = settings::Value::kObject;
  } else if (node.type == "array") {
    v.kind = settings::Value::kArray;
  } else {
    // Also covers a missing or unknown type.
    v.kind = settings::Value::kString;
  }
  return v;
}

// Returns an empty string for a valid value. Otherwise the validator's code picks the subject, and
// the limits present in the schema pick the wording: with only `min_items` of 2, the text asks for
// at least 2 entries.
std::string pluginFieldError(const pluginsView& v, const settings::Schema& node, const settings::Value& value) {
  Status st = settings::ValidateField(node, value);
  if (st) return "";
  const std::string& code = st.error().code();
  auto num = [](std::optional<int64_t> n) { return std::to_string(n.value_or(0)); };
  if (code == "items") {
    if (node.min_items && node.max_items) return fill2(v.tr("数量需在 %d 到 %d 项之间。"), num(node.min_items), num(node.max_items));
    if (node.min_items) return fillText(v.tr("至少需要 %d 项。"), num(node.min_items));
    if (node.max_items) return fillText(v.tr("最多允许 %d 项。"), num(node.max_items));
    return v.tr("列表数量不符合要求。");
  }
  if (code == "range") {
    // Tests whether a limit is present, not its value, so a minimum of 0 is still named.
    if (node.minimum && node.maximum) {
      return fill2(v.tr("请输入 %g 到 %g 之间的数值。"), boundText(*node.minimum), boundText(*node.maximum));
    }
    if (node.minimum) return fillText(v.tr("数值不能小于 %g。"), boundText(*node.minimum));
    if (node.maximum) return fillText(v.tr("数值不能大于 %g。"), boundText(*node.maximum));
    return v.tr("请输入有效数值。");
  }
  if (code == "length") {
    if (node.min_length && node.max_length) {
      return fill2(v.tr("长度需在 %d 到 %d 个字符之间。"), num(node.min_length), num(node.max_length));
    }
    if (node.min_length) return fillText(v.tr("长度不能少于 %d 个字符。"), num(node.min_length));
    if (node.max_length) return fillText(v.tr("长度不能超过 %d 个字符。"), num(node.max_length));
    return v.tr("内容长度不符合要求。");
  }
  if (code == "type") {
    if (node.type == "integer") return v.tr("请输入有效整数。");
    if (node.type == "number") return v.tr("请输入有效数值。");
  }
  // Reached by unlisted codes and by type errors on fields that aren't numbers.
  return v.tr("配置项格式无效。");
}

// Reads the settings when `edit` is empty and saves them otherwise. Does nothing while another
// request is busy.
void refreshPluginForm(const pluginsView& v, const std::string& id, const std::shared_ptr<pluginSettingsForm>& form,
                       std::optional<api::PluginSettingsEdit> edit) {
  if (!v.live || !v.live->core || v.live->busy || !form) return;
  liveState& s = *v.live;
  startBusy(s, {}, edit.has_value());  // reading the settings changes nothing
  api::Client* client = s.core->client;
  // Weak, so a waiting job doesn't keep alive a form whose page was left.
  std::weak_ptr<pluginSettingsForm> weak = form;
  Job job = [client, id, weak, edit = std::move(edit), back = v.port.resume](const runtime::Context& ctx) -> Continuation {
    Result<api::PluginSettings> r = edit ? client->SavePluginSettings(ctx, id, edit->revision, edit->values)
                                         : client->GetPluginSettings(ctx, id);
    return back([r = std::move(r), id, weak](const pluginsView& v) {
      if (!v.live) return;
      // Comes before the form is checked: the busy state must end even if the page has moved on.
      stopBusy(*v.live);
      std::shared_ptr<pluginSettingsForm> form = weak.lock();
      if (!form || v.pluginSettings.form != form || v.pluginSettings.id != id) return;
      // A saved record is loaded like a read one, which brings the new revision and makes the form
      // clean again.
      Status st = r ? form->load(*r) : Fail(r.error());
      if (st) return;
      form->message = api::ReasonOf(st.error()) == "conflict" ? "数据已变化。请刷新后重试。"
                                                               : "无法应用插件设置。请检查字段后重试。";
      feedback(v, form->message);
    });
  };
  // A job that wasn't queued never reaches its continuation, so the busy state is ended here.
  if (!s.enqueueWithin(std::move(job), kMutationTimeout)) stopBusy(s);
}

void savePluginForm(const pluginsView& v, const std::string& id, const std::shared_ptr<pluginSettingsForm>& form) {
  if (!form || !form->ready || !v.live || v.live->busy) return;
  std::optional<std::string> body = encodePluginValues(form->values);
  // The limit counts encoded bytes, not characters; a body of exactly the limit still passes.
  if (!body || body->size() > kPluginSettingsMaxBytes) {
    form->message = "插件设置超过大小限制。";
    feedback(v, form->message);
    return;
  }
  api::PluginSettingsEdit edit;
  // The revision the form was loaded with, sent along with the edits.
  edit.revision = form->state.revision;
  edit.values.text = std::move(*body);
  refreshPluginForm(v, id, form, std::move(edit));
}

// Brings the unsaved-changes toast in line with the page: shown for a dirty form of a listed
// plug-in, dismissed otherwise.
void syncPluginUnsavedToast(const pluginsView& v) {
  builtinPluginSettings& page = v.pluginSettings;
  if (v.page != "plugins" || !page.view.empty() || page.id.empty()) {
    // Leaving the plug-in's page drops its form along with any unsaved edits.
    page.form.reset();
    if (v.toasts) v.toasts->Dismiss(kPluginUnsavedToast);
    return;
  }
  if (!v.toasts) return;
  const std::shared_ptr<pluginSettingsForm> form = page.form;
  const api::PluginInfo* p = nullptr;
  if (v.live) {
    for (const api::PluginInfo& q : v.live->snapshot.parts().externalPlugins) {
      if (q.id == page.id) p = &q;
    }
  }
  // `p` is set only when `v.live` exists, so past this test `v.live` can be used unchecked.
  if (!form || !form->ready || !form->isDirty() || !p) {
    v.toasts->Dismiss(kPluginUnsavedToast);
    return;
  }
  const std::string key = p->implementation_id.empty() ? p->id : p->implementation_id;
  const bool task = v.live->pluginInstalls.contains(key);
  const bool showBusy = v.live->showBusy();
  const std::string id = page.id;
  const std::weak_ptr<pluginSettingsForm> weak = form;
  // A click comes after this call has returned, so the buttons capture copies and get a current
  // view through `reenter`.
  const auto reenter = v.port.reenter;
  revorir::ToastOptions o;
  o.ID = std::string(kPluginUnsavedToast);
  o.Status = "information";
  o.Duration = revorir::Millis(-1);
  o.NonDismissible = true;
  o.Actions = std::vector<revorir::ToastAction>{
      {.Label = v.tr("放弃"),
       .Variant = "secondary",
       .Disabled = showBusy || task,
       .OnClick =
           [reenter, id, weak] {
             reenter([&](const pluginsView& view) {
               std::shared_ptr<pluginSettingsForm> f = weak.lock();
               if (f && view.pluginSettings.form == f && view.pluginSettings.id == id) {
                 // Discarding reads the settings again instead of restoring old values, so the
                 // form also gets the latest revision.
                 refreshPluginForm(view, id, f, std::nullopt);
               }
             });
           }},
      {.Label = v.tr("保存"),
       .Variant = "primary",
       .Disabled = !form->lastValid || showBusy || task,
       .KeepOpen = true,
       .OnClick =
           [reenter, id, weak] {
             reenter([&](const pluginsView& view) {
               std::shared_ptr<pluginSettingsForm> f = weak.lock();
               // Checks `lastValid` again, as the button's state dates from the last sync.
               if (f && view.pluginSettings.form == f && view.pluginSettings.id == id && f->lastValid) {
                 savePluginForm(view, id, f);
               }
             });
           }},
  };
  v.toasts->SyncPersistent(kPluginUnsavedToast,
                           form->lastValid ? v.tr("有未保存的更改，点击保存以应用设置。") : v.tr("请修正无效配置项后再保存。"),
                           std::move(o));
}

}  // namespace kivo::desktopui
