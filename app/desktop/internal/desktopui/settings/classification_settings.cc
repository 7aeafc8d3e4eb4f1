/*
 * Draws the classification section of the settings: switches for the selectable and the default
 * rules, then the user's own regex rules with an inline editor. Each change edits the instance,
 * writes it into the configuration copy and queues a save through the mirror. The editor's state
 * outlives the frame in classificationSettings. On each draw classificationRules compares the
 * stored rules with those last seen there, which is how it learns that a save went through or was
 * taken back.
 */
#include "app/desktop/internal/desktopui/settings/classification_settings.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/localconfig/encode.h"
#include "internal/plugins/builtinclassify/classifier.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using builtinclassify::Rule;

constexpr std::string_view kInvalidText =
    "请输入有效的正则表达式（RE2 语法）和标签。表达式最多 1024 字节，标签最多 64 字节。";

// Replaces the first "%s" only and does not scan the inserted text again, so a label that itself
// contains "%s" is shown as it is. A text without the mark comes back unchanged.
std::string fill(std::string text, std::string_view with) {
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, with);
  return text;
}

bool contains(const std::vector<std::string>& list, std::string_view tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

// Leaves the pending fields alone on purpose: after a refused save they are the only place the
// typed rule survives.
void resetEditor(classificationSettings& c, const std::vector<Rule>& rules) {
  c.saved = rules;
  c.draft = {};
  c.open = false;
  c.index = 0;
  c.invalid = false;
}

// What the three groups share during one draw. It holds references to the caller's objects, so it
// must not outlive the call; a switch flipped in one group is already in `inst` when a later group
// saves.
struct editorFrame {
  const settingsView& s;
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  localconfig::Config& copy;
  localconfig::Instance& inst;
  bool showBusy = false, busy = false;

  classificationSettings& state() { return *s.host.classification; }
  const std::string& tr(std::string_view text) const { return s.tr(text); }
  std::string tagLabel(const std::string& id) const { return s.host.tagLabel ? s.host.tagLabel(id) : id; }
  bool mirrorBusy() const { return s.mirror.busy && s.mirror.busy(); }
  // showBusy drives only how the controls look, while busy says whether a mutation runs now. The
  // two can differ, so handlers test busy as well as disabling on showBusy. A hook that is not set
  // counts as false.
  void readBusy() {
    showBusy = s.mirror.showBusy && s.mirror.showBusy();
    busy = mirrorBusy();
  }
  // Writes the instance into the copy and saves it; `followUp` runs once the
  // service accepted it.
  void save(settingsContinuation followUp) {
    if (!s.mirror.saveConfig) return;
    // Has to come before ToJson, which encodes the copy and so must find the edited instance in
    // it.
    copy.plugins.instances.Set(std::string(builtinclassify::kPluginID), inst);
    if (followUp) {
      s.mirror.saveConfigThen(localconfig::ToJson(copy), std::move(followUp));
    } else {
      s.mirror.saveConfig(localconfig::ToJson(copy));
    }
  }
};

// A row with a switch showing `on`; the new value when flipped and no
// mutation runs.
std::optional<bool> switchRow(editorFrame& f, const std::string& key, const std::string& title,
                              const std::string& description, bool on) {
  std::optional<bool> out;
  f.ui.Key(key);
  desktopkit::SettingsRow(f.kit, f.ui, title, description, false, nullptr, [&] {
    // The switch writes to this local, so a flip that is turned down leaves the stored setting
    // untouched.
    bool value = on;
    auto st = revorir::Switch(f.kit.rv(), f.ui, &value, {.Label = title, .HideLabel = true, .Disabled = f.showBusy});
    if (st.changed && value != on && !f.busy) out = value;
  });
  return out;
}

void optionalGroup(editorFrame& f) {
  f.ui.Key("optional-classification-rules");
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr("自动标签"), nullptr, f.tr("重启服务后为匹配的新记录添加标签。"), [&] {
    for (const auto& r : builtinclassify::SelectableRules()) {
      // Each list holds only departures from a rule's default: opt-outs for rules that start on,
      // opt-ins for the rest. A rule that starts on and is listed gives true != true, so off; one
      // that starts off and is listed gives false != true, so on.
      auto& list = r.default_enabled ? f.inst.disabled_default_tags : f.inst.enabled_optional_tags;
      const bool on = r.default_enabled != contains(list, r.tag);
      auto flipped = switchRow(f, r.tag, f.tagLabel(r.tag), fill(f.tr("示例：%s"), r.example), on);
      if (!flipped) continue;
      // Going back to the default removes the tag. The push below happens only when the tag was
      // not listed, so it adds no duplicate.
      if (*flipped == r.default_enabled) {
        std::erase(list, r.tag);
      } else {
        list.push_back(r.tag);
      }
      f.save(nullptr);
      f.readBusy();  // the rows drawn after this one see the save
    }
  });
}

void defaultGroup(editorFrame& f) {
  f.ui.Key("default-classification-rules");
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr("默认正则规则"), nullptr, f.tr("匹配整段文本。重启服务后生效。"), [&] {
    for (const auto& tag : builtinclassify::DefaultTags()) {
      if (tag == "builtin:email") continue;  // a selectable rule, shown above
      auto& off = f.inst.disabled_default_tags;
      auto flipped = switchRow(f, tag, f.tagLabel(tag), "", !contains(off, tag));
      // Every tag here starts on, so being listed means off.
      if (!flipped) continue;
      if (*flipped) {
        std::erase(off, tag);
      } else {
        off.push_back(tag);
      }
      f.save(nullptr);
      f.readBusy();
    }
  });
}

void saveRule(editorFrame& f) {
  classificationSettings& c = f.state();
  // Only the tag is trimmed; spaces in a pattern are part of what it matches.
  Rule rule{c.draft.pattern, std::string(textutil::TrimSpace(c.draft.tag))};
  std::vector<Rule> next = f.inst.rules;
  // An index at or past the end means a new rule: with three rules stored, 3 appends while 1
  // replaces the second.
  if (c.index >= static_cast<int>(next.size())) {
    next.push_back(rule);
  } else {
    next[static_cast<size_t>(c.index)] = rule;
  }
  // Building a classifier from the complete candidate list is the validation; the object itself is
  // dropped. `next` is a separate copy, so a failure leaves the instance as it was and the editor
  // open with its draft.
  auto built = builtinclassify::Classifier::New(next, f.inst.disabled_default_tags, f.inst.enabled_optional_tags);
  if (!built) {
    c.invalid = true;
    revorir::ToastOptions o;
    // A fixed id lets the next valid save dismiss this toast.
    o.ID = std::string(kClassifyInvalidToast);
    settingsToast(f.s, "error", f.tr(kInvalidText), std::move(o));
    return;
  }
  c.invalid = false;
  if (f.s.frame.toasts != nullptr) f.s.frame.toasts->Dismiss(kClassifyInvalidToast);
  c.pending = true;
  // Must be taken before inst.rules is replaced below: classificationRules recognises a refusal by
  // the stored rules being equal to this list again.
  c.pendingBefore = f.inst.rules;
  c.pendingDraft = c.draft;
  c.pendingIndex = c.index;
  f.inst.rules = std::move(next);
  // The continuation works on the view it is handed and captures nothing, since `f` is gone once
  // this draw ends.
  f.save([](settingsView& s) { s.host.classification->pending = false; });
  // Not queued: the previous rules are back already and the editor still
  // holds the draft.
  if (f.s.mirror.busy && !f.mirrorBusy()) c.pending = false;
}

void rulesGroup(editorFrame& f) {
  classificationSettings& c = f.state();
  f.ui.Key("classification-rules");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("正则规则"), nullptr, f.tr("每条匹配的规则都会给新文本添加标签。重启服务后生效。"), [&] {
        // Deletion waits until the loop is over, because erasing inside it would shift the vector
        // being walked and the rule `r` refers to.
        std::optional<size_t> remove;
        for (size_t i = 0; i < f.inst.rules.size(); ++i) {
          const Rule& r = f.inst.rules[i];
          const std::string label = f.tagLabel(r.tag);
          // Keyed by position, as two rules may carry the same tag.
          f.ui.Key(std::to_string(i));
          desktopkit::SettingsRow(f.kit, f.ui, label, r.pattern, false, nullptr, [&] {
            ui::Style row;
            row.axis = ui::Axis::Row;
            row.gap = 6;
            f.ui.Key("buttons");
            f.ui.Open(ui::Kind::Box, row);
            // Rows are locked while the editor is open because c.index is a position: deleting
            // rule 0 while rule 2 is edited would make the index point at a different rule. The
            // click handlers test c.open again, since an edit click earlier in this same pass may
            // have just set it.
            const bool off = f.showBusy || c.open;
            f.ui.Key("edit");
            const std::string editTip = fill(f.tr("编辑规则 %s"), label);
            if (desktopkit::Button(f.kit, f.ui, "",
                                   {.Variant = desktopkit::ButtonQuiet, .Icon = "edit", .Label = editTip,
                                    .Tooltip = editTip, .Disabled = off})
                    .clicked &&
                !f.busy && !c.open) {
              c.open = true;
              c.index = static_cast<int>(i);
              c.draft = r;
            }
            f.ui.Key("delete");
            const std::string deleteTip = fill(f.tr("删除规则 %s"), label);
            if (desktopkit::Button(f.kit, f.ui, "",
                                   {.Variant = desktopkit::ButtonQuiet, .Icon = "delete", .Label = deleteTip,
                                    .Tooltip = deleteTip, .Disabled = off})
                    .clicked &&
                !f.busy && !c.open) {
              remove = i;
            }
            f.ui.Close();
          });
        }
        if (remove) {
          std::vector<Rule> next = f.inst.rules;
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(*remove));
          f.inst.rules = std::move(next);
          f.save(nullptr);
          return;  // the list drawn next frame
        }
        if (c.open) {
          ui::Style col;
          col.padding = ui::Edges::XY(16, 12);
          col.gap = 10;
          col.min_width = 0;
          f.ui.Key("editor");
          f.ui.Open(ui::Kind::Box, col);
          f.ui.Key("pattern");
          desktopkit::TextField(f.kit, f.ui,
                                {.Label = f.tr("正则表达式"),
                                 .Value = &c.draft.pattern,
                                 .Placeholder = "\\bKIV-[0-9]+\\b",
                                 .Disabled = f.showBusy});
          f.ui.Key("tag");
          desktopkit::TextField(f.kit, f.ui,
                                {.Label = f.tr("目标标签"), .Value = &c.draft.tag, .Disabled = f.showBusy});
          ui::Style row;
          row.axis = ui::Axis::Row;
          row.gap = 8;
          f.ui.Key("actions");
          f.ui.Open(ui::Kind::Box, row);
          f.ui.Key("cancel");
          bool cancel = desktopkit::Button(f.kit, f.ui, f.tr("取消"),
                                           {.Variant = desktopkit::ButtonQuiet, .Disabled = f.showBusy})
                            .clicked;
          f.ui.Key("save");
          bool save = desktopkit::Button(f.kit, f.ui, f.tr("保存规则"),
                                         {.Variant = desktopkit::ButtonPrimary, .Disabled = f.showBusy})
                          .clicked;
          f.ui.Close();
          f.ui.Close();
          // Handled after both boxes are closed, so neither path can leave the layout unbalanced.
          // Cancel also takes the draft back to empty, ready for the next new rule.
          if (cancel && !f.busy) {
            resetEditor(c, f.inst.rules);
          } else if (save && !f.busy) {
            saveRule(f);
          }
        } else {
          f.ui.Key("add-row");
          desktopkit::SettingsRow(f.kit, f.ui, "", "", false, nullptr, [&] {
            f.ui.Key("add");
            const bool full = f.inst.rules.size() >= builtinclassify::kMaxRules;
            if (desktopkit::Button(f.kit, f.ui, f.tr("添加规则"),
                                   {.Variant = desktopkit::ButtonQuiet, .Icon = "add", .Disabled = f.showBusy || full})
                    .clicked &&
                !f.busy && !full) {
              c.open = true;
              // One past the last rule, which saveRule takes as an append.
              c.index = static_cast<int>(f.inst.rules.size());
            }
          });
        }
      });
}

}  // namespace

void classificationRules(const settingsView& s, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config& copy,
                         localconfig::Instance& inst) {
  // The host must supply this state; it is dereferenced without a check here and in
  // editorFrame::state.
  classificationSettings& c = *s.host.classification;
  if (c.saved != inst.rules) {
    // The stored rules moved: after a save, or an edit made elsewhere. When
    // they moved back to what a pending save replaced, the service refused
    // it; the typed rule comes back into the editor.
    const bool refused = c.pending && inst.rules == c.pendingBefore && c.saved != c.pendingBefore;
    // Runs after `refused` is worked out, because it overwrites c.saved, which that test reads.
    resetEditor(c, inst.rules);
    if (refused) {
      c.open = true;
      c.draft = c.pendingDraft;
      // An index equal to the list's size is kept, so a refused new rule is still a new rule when
      // saved again.
      c.index = std::min(c.pendingIndex, static_cast<int>(inst.rules.size()));
    }
    if (refused) c.pending = false;
  }
  editorFrame f{s, ui, kit, copy, inst};
  // Must precede the groups, since both flags start out false and the controls would ignore a
  // running save.
  f.readBusy();
  optionalGroup(f);
  defaultGroup(f);
  rulesGroup(f);
  ui.Key("lua-note");
  kit.Text(ui, s.tr("Lua 规则使用本地插件。脚本通过 ctx:add_tag 添加标签。"),
           {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
}

}  // namespace kivo::desktopui
