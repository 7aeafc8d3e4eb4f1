#include "app/desktop/internal/desktopui/plugins/plugin_guard_page.h"

#include <charconv>
#include <functional>
#include <optional>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"
#include "app/desktop/internal/desktopui/plugins/plugin_page_parts.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

using builtinsecurity::Settings;

namespace {

constexpr std::string_view kExpireError = "请输入 10 到 86400 之间的整数。";
constexpr std::string_view kTagError = "请输入 1 到 64 字节的有效标签名。";
constexpr std::string_view kScanError = "请输入 1024 到 1048576 之间的整数。";
constexpr std::string_view kRulesError = "规则格式无效，请检查正则表达式语法或条目长度。";

struct detectorRow {
  std::string_view id, label, description;
  std::optional<bool> Settings::*key;
  // Illustrative texts only: every credential here is a documentation
  // placeholder that no service issues.
  std::vector<std::string> examples;
};

const std::vector<detectorRow>& detectors() {
  static const std::vector<detectorRow> rows = {
      {"private-keys", "私钥文本", "识别 PEM、OpenSSH、PGP 与 PuTTY 私钥块。", &Settings::detect_private_keys,
       {"-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
        "-----BEGIN PGP PRIVATE KEY BLOCK-----", "PuTTY-User-Key-File-3: ssh-rsa"}},
      {"tokens-jwt", "API 密钥、令牌与 JWT", "识别常见云服务与 AI 平台的 API 密钥、Authorization 凭据头以及 JWT。",
       &Settings::detect_tokens_and_jwt,
       {"AKIAIOSFODNN7EXAMPLE", "ghp_0123456789abcdefEXAMPLE0123456789ab", "sk-proj-xxxxxxxxxxxxxxxxxxxxxxxx",
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9..."}},
      {"conn-strings", "含密码的连接串", "识别包含明文密码的数据库或服务连接 URI。", &Settings::detect_connection_strings,
       {"postgres://app:example-pass@db.example.com:5432/app", "redis://:example-pass@10.0.0.5:6379/0",
        "mongodb+srv://app:example-pass@cluster0.example.net"}},
      {"credentials", "密码与密钥键值对",
       "识别 .env、YAML、JSON 等格式中的 password、secret、api_key 赋值（自动忽略常见占位符）。",
       &Settings::detect_credentials,
       {"DB_PASSWORD=example-only-0000", "api_key: \"example-key-0000\"", "client_secret = \"example-secret-0000\""}},
      {"password-managers", "密码管理器来源应用",
       "自动拦截来自 1Password、Bitwarden、KeePassXC、Apple 密码/钥匙串等密码管理器的剪贴板内容。",
       &Settings::detect_password_managers,
       {"1Password · Bitwarden · KeePassXC", "Apple Passwords · Keychain Access",
        "Proton Pass · LastPass · Dashlane · Enpass"}},
      {"sensitive-files", "敏感文件名", "拦截 .env、id_rsa、*.pem、*.key、*.kdbx 等敏感文件。",
       &Settings::detect_sensitive_files,
       {".env · .env.production · .npmrc", "id_rsa · id_ed25519 · server.pem · private.key",
        "vault.kdbx · credentials.json · kubeconfig"}},
  };
  return rows;
}

struct ruleList {
  std::string_view id, label, description, placeholder;
  size_t max;
  std::vector<std::string> examples;
  std::vector<std::string> securitySettingsState::*draft;
  std::vector<std::string> Settings::*key;
};

const std::vector<ruleList>& ruleLists() {
  static const std::vector<ruleList> lists = {
      {"blocked-apps", "额外拦截应用列表",
       "填写应用标识符（Bundle ID / 进程名）或应用名称，来自这些应用的内容将一律被拦截。",
       "com.agilebits.onepassword7", 64, {"com.agilebits.onepassword7", "org.keepassxc.keepassxc", "1Password"},
       &securitySettingsState::blockedApps, &Settings::blocked_apps},
      {"allowed-apps", "白名单应用列表", "来自这些应用的内容将跳过所有敏感检测规则。", "com.apple.Terminal", 64,
       {"com.apple.Terminal", "com.microsoft.VSCode", "iTerm2"}, &securitySettingsState::allowedApps,
       &Settings::allowed_apps},
      {"custom-patterns", "自定义正则表达式", "使用 RE2 语法的正则表达式，匹配的文本将被视为敏感内容。",
       "(?i)\\bCORP-SECRET-[0-9]{6}\\b", 32, {"(?i)\\bCORP-SECRET-[0-9]{6}\\b", "\\bINTERNAL_[A-Z0-9]{16}\\b"},
       &securitySettingsState::customPatterns, &Settings::custom_patterns},
      {"custom-keywords", "自定义关键词", "不区分大小写的字面量关键词，命中即视为敏感内容。", "CONFIDENTIAL", 64,
       {"CONFIDENTIAL", "DO NOT SHARE", "TOP-SECRET"}, &securitySettingsState::customKeywords,
       &Settings::custom_keywords},
  };
  return lists;
}

struct pageFrame : builtinPageFrame {
  using builtinPageFrame::builtinPageFrame;
  Settings settings = inst.security.value_or(Settings{});

  securitySettingsState& state() { return v.pluginSettings.security; }
  // Writes the flag, the policy and `s` into the instance and saves the
  // copy; a commit while a mutation runs is dropped.
  void save(const std::string& onError, const Settings& s) {
    if (!canSave()) return;
    inst.on_error = onError;
    inst.security = s;
    commit(kSecurityPluginID);
  }
  void save(const Settings& s) { save(inst.on_error, s); }
};

void policyGroup(pageFrame& f) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  ui.Key("plugin-detail-" + std::string(kSecurityPluginID));
  desktopkit::SettingsGroup(f.kit, ui, v.tr("策略设置"), nullptr,
                            v.tr("此插件运行在前置拦截阶段，始终先于常规处理器与所有同步后端执行。"), [&] {
    ui.Key("failure");
    desktopkit::SettingsRow(
        f.kit, ui, v.tr("处理失败时"), v.tr("当此插件运行出错或超时时，决定是否允许该条剪贴板继续同步。重启后生效。"),
        false, nullptr, [&] {
          const std::string global = f.copy.plugins.on_error == "block_sync" ? v.tr("禁止同步此条目") : v.tr("继续处理");
          std::vector<desktopkit::SelectItem> items{{"inherit", fillText(v.tr("跟随全局（%s）"), global)},
                                                    {"continue", v.tr("继续处理")},
                                                    {"block_sync", v.tr("禁止同步此条目")}};
          std::string value = f.inst.on_error.empty() ? "inherit" : f.inst.on_error;
          const std::string before = value;
          // 220 wide, or as wide as the chosen label needs (the global
          // policy's name is part of it).
          ui::Style box;
          box.min_width = 220;
          ui.Key("on-error-box");
          ui.Open(ui::Kind::Box, box);
          auto r = desktopkit::Select(f.kit, ui,
                                      {.Items = items, .Value = &value, .Label = v.tr("处理失败时"), .Disabled = f.showBusy});
          ui.Close();
          if (r.Changed && value != before) f.save(value == "inherit" ? "" : value, f.settings);
        });
  });
}

// A text field committed on Enter; `commit` runs with the draft.
void enterField(pageFrame& f, const std::string& key, float width, const std::string& label, std::string& draft,
                const std::string& error, const std::function<void()>& commit) {
  enterField(f, key, width, label, draft, error, "", f.showBusy || !f.enabled, commit);
}

// A field of a whole number from lo to hi, saved on Enter into the
// settings' `field`; any other draft shows `invalid` instead.
void integerField(pageFrame& f, const std::string& key, const std::string& label, std::string& draft,
                  std::string& error, int64_t lo, int64_t hi, std::string_view invalid, int64_t Settings::*field) {
  enterField(f, key, 180, label, draft, error, [&] {
    const auto n = securityIntegerDraft(draft, lo, hi);
    if (!n) {
      error = std::string(invalid);
      return;
    }
    error.clear();
    Settings s = f.settings;
    s.*field = *n;
    f.save(s);
  });
}

void interceptionGroup(pageFrame& f) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  securitySettingsState& st = f.state();
  const std::string mode = f.settings.EffectiveMode();
  const bool dim = !f.enabled;
  const bool off = f.showBusy || !f.enabled;
  ui.Key("security-interception");
  desktopkit::SettingsGroup(
      f.kit, ui, v.tr("拦截策略"), nullptr,
      v.tr("100% 本地检测，零网络访问；绝不在日志、错误或通知中记录剪贴板原文、密钥值或文件名。修改后重启生效。"), [&] {
        ui.Key("mode");
        desktopkit::SettingsRow(f.kit, ui, v.tr("拦截模式"), v.tr("识别到敏感内容时的处理方式。"), dim, nullptr, [&] {
          std::vector<desktopkit::SelectItem> items{{"block", v.tr("拦截不入库且不同步")},
                                                    {"block_sync", v.tr("仅本机保留（禁止同步）")},
                                                    {"expire", v.tr("本机短暂保留后自动过期（禁止同步）")}};
          std::string value = mode;
          ui::Style box;
          box.width = 260;
          ui.Key("mode-box");
          ui.Open(ui::Kind::Box, box);
          auto r = desktopkit::Select(f.kit, ui, {.Items = items, .Value = &value, .Label = v.tr("拦截模式"), .Disabled = off});
          ui.Close();
          if (r.Changed && value != mode && f.enabled) {
            Settings s = f.settings;
            s.mode = value;
            f.save(s);
          }
        });
        if (mode == "expire") {
          ui.Key("expire-seconds");
          desktopkit::SettingsRow(
              f.kit, ui, v.tr("自动过期时长（秒）"), v.tr("敏感条目在本地历史中保留的秒数（10–86400），回车保存。"), dim,
              nullptr, [&] {
                integerField(f, "expire", v.tr("自动过期时长（秒）"), st.expireDraft, st.expireError, 10, 86400,
                             kExpireError, &Settings::expire_seconds);
              });
        }
        if (mode != "block") {
          ui.Key("tag");
          desktopkit::SettingsRow(f.kit, ui, v.tr("敏感标签"), v.tr("在本地保留模式下为敏感条目添加的标签，回车保存。"), dim,
                                  nullptr, [&] {
                                    enterField(f, "tag-field", 200, v.tr("敏感标签"), st.tagDraft, st.tagError, [&] {
                                      Settings s = f.settings;
                                      s.tag = std::string(textutil::TrimSpace(st.tagDraft));
                                      if (s.tag.empty() || !s.Validate()) {
                                        st.tagError = std::string(kTagError);
                                        return;
                                      }
                                      st.tagError.clear();
                                      f.save(s);
                                    });
                                  });
        }
        struct flag {
          std::string_view id, title, description;
          std::optional<bool> Settings::*key;
        };
        const flag flags[] = {
            {"intercept-received", "同时拦截远端接收内容", "对从其他设备或外部渠道同步接收的敏感内容同样执行拦截。",
             &Settings::intercept_received},
            {"notify", "拦截时显示通知", "拦截时展示仅包含规则类别的简短提示，绝不包含剪贴板原文。", &Settings::notify},
        };
        for (const flag& fl : flags) {
          const std::string title = v.tr(fl.title);
          ui.Key(std::string(fl.id));
          desktopkit::SettingsRow(f.kit, ui, title, v.tr(fl.description), dim, nullptr, [&] {
            if (auto next = rowSwitch(f, title, (f.settings.*fl.key).value_or(true), off)) {
              Settings s = f.settings;
              s.*fl.key = *next;
              f.save(s);
            }
          });
        }
      });
}

void builtinRulesGroup(pageFrame& f) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  securitySettingsState& st = f.state();
  const bool dim = !f.enabled;
  const bool off = f.showBusy || !f.enabled;
  ui.Key("security-builtin-rules");
  desktopkit::SettingsGroup(f.kit, ui, v.tr("内置检测规则"), nullptr, "", [&] {
    for (const detectorRow& d : detectors()) {
      const std::string title = v.tr(d.label);
      ui.Key(std::string(d.id));
      desktopkit::SettingsRow(
          f.kit, ui, title, v.tr(d.description), dim, [&] { securityRuleExampleHint(v, ui, f.kit, d.label, d.examples); },
          [&] {
            if (auto next = rowSwitch(f, title, (f.settings.*d.key).value_or(true), off)) {
              Settings s = f.settings;
              s.*d.key = *next;
              f.save(s);
            }
          });
    }
    ui.Key("max-scan-bytes");
    desktopkit::SettingsRow(
        f.kit, ui, v.tr("最大扫描文本字节数"), v.tr("单条文本内容参与敏感检测的最大前缀字节数（1024–1048576），回车保存。"),
        dim, nullptr, [&] {
          integerField(f, "scan", v.tr("最大扫描文本字节数"), st.scanDraft, st.scanError, 1024, 1048576, kScanError,
                       &Settings::max_scan_bytes);
        });
  });
}

void listEditor(pageFrame& f, const ruleList& l) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  securitySettingsState& st = f.state();
  std::vector<std::string>& draft = st.*l.draft;
  const bool off = f.showBusy || !f.enabled;
  const std::string label = v.tr(l.label);
  auto edited = [&] {
    st.rulesDirty = true;
    st.rulesError.clear();
  };
  ui.Key(std::string(l.id));
  ui.Open(ui::Kind::Box, fieldColumn());
  openFieldHead(ui);
  ui::Style text = pluginGrowColumn(2);
  ui.Key("text");
  ui.Open(ui::Kind::Box, text);
  ui::Style line = pluginRow(6, true);
  ui.Key("label");
  ui.Open(ui::Kind::Box, line);
  ui.Key("l");
  f.kit.Text(ui, label, {.Strong = true});
  securityRuleExampleHint(v, ui, f.kit, l.label, l.examples);
  listCountTag(v, ui, f.kit, draft.size());
  ui.Close();
  ui.Key("d");
  f.kit.Text(ui, v.tr(l.description), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  ui.Close();
  ui.Key("add");
  if (desktopkit::Button(f.kit, ui, v.tr("添加"),
                         {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall, .Icon = "add",
                          .Disabled = off || draft.size() >= l.max})
          .activated &&
      !off && draft.size() < l.max) {
    draft.emplace_back();
    edited();
  }
  ui.Close();
  const auto gone = editableListRows(v, ui, f.kit, draft.size(), "field", desktopkit::TextCaption, off, [&](size_t i) {
    if (desktopkit::TextField(
            f.kit, ui, {.Label = label, .Value = &draft[i], .Placeholder = std::string(l.placeholder), .Disabled = off})
            .Changed) {
      edited();
    }
  });
  if (gone && !off) {
    draft.erase(draft.begin() + static_cast<std::ptrdiff_t>(*gone));
    edited();
  }
  ui.Close();
}

void customRulesGroup(pageFrame& f) {
  f.ui.Key("security-custom-rules");
  desktopkit::SettingsGroup(f.kit, f.ui, f.v.tr("应用与自定义规则"), nullptr, "", [&] {
    for (const ruleList& l : ruleLists()) listEditor(f, l);
  });
}

void rulesActions(pageFrame& f) {
  const pluginsView& v = f.v;
  ui::Ui& ui = f.ui;
  securitySettingsState& st = f.state();
  if (!st.rulesDirty && st.rulesError.empty()) return;
  saveBar(
      ui, "security-rules-actions",
      [&] {
        if (!st.rulesError.empty()) {
          ui.Key("error");
          f.kit.Text(ui, v.tr(st.rulesError), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneError});
        } else {
          ui.Key("dirty");
          f.kit.Text(ui, v.tr("有未保存的更改。"),
                     {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
        }
      },
      [&] {
        ui.Key("reset");
        if (desktopkit::Button(f.kit, ui, v.tr("重置"),
                               {.Variant = desktopkit::ButtonSecondary, .Disabled = f.showBusy})
                .activated &&
            !f.showBusy && v.live != nullptr) {
          st.syncFrom(configRevision(v.live->configState), f.settings);
        }
        ui.Key("save-rules");
        if (desktopkit::Button(f.kit, ui, v.tr("保存规则"),
                               {.Variant = desktopkit::ButtonPrimary, .Disabled = f.showBusy || !f.enabled})
                .activated &&
            !f.busy && f.enabled) {
          const Settings next = securityRulesFromDrafts(st, f.settings);
          if (!next.Validate()) {
            st.rulesError = std::string(kRulesError);
          } else {
            st.rulesError.clear();
            st.rulesDirty = false;
            f.save(next);
          }
        }
      });
}

std::vector<std::string> trimmedEntries(const std::vector<std::string>& draft) {
  std::vector<std::string> out;
  for (const std::string& e : draft) {
    std::string_view t = textutil::TrimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

void securitySettingsState::syncFrom(const std::string& rev, const Settings& s) {
  loaded = true;
  revision = rev;
  expireDraft = std::to_string(s.EffectiveExpireSeconds());
  expireError.clear();
  tagDraft = s.EffectiveTag();
  tagError.clear();
  scanDraft = std::to_string(s.EffectiveMaxScanBytes());
  scanError.clear();
  blockedApps = s.blocked_apps;
  allowedApps = s.allowed_apps;
  customPatterns = s.custom_patterns;
  customKeywords = s.custom_keywords;
  rulesDirty = false;
  rulesError.clear();
}

void securityFollowRevision(securitySettingsState& st, const std::string& rev, const Settings& s) {
  if (!st.rulesDirty) {
    st.syncFrom(rev, s);
    return;
  }
  // Another control's save moved the revision: the pending list edits are
  // the user's work and stay until saved or reset.
  securitySettingsState kept = st;
  st.syncFrom(rev, s);
  st.blockedApps = std::move(kept.blockedApps);
  st.allowedApps = std::move(kept.allowedApps);
  st.customPatterns = std::move(kept.customPatterns);
  st.customKeywords = std::move(kept.customKeywords);
  st.rulesDirty = true;
  st.rulesError = std::move(kept.rulesError);
}

std::optional<int64_t> securityIntegerDraft(std::string_view text, int64_t lo, int64_t hi) {
  const std::string_view t = textutil::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

Settings securityRulesFromDrafts(const securitySettingsState& st, Settings s) {
  s.blocked_apps = trimmedEntries(st.blockedApps);
  s.allowed_apps = trimmedEntries(st.allowedApps);
  s.custom_patterns = trimmedEntries(st.customPatterns);
  s.custom_keywords = trimmedEntries(st.customKeywords);
  return s;
}

void securityRuleExampleHint(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view label,
                             const std::vector<std::string>& examples) {
  if (examples.empty()) return;
  ui::Style badge;
  badge.width = 20;
  badge.height = 20;
  badge.radius = ui::Corners::All(10);
  badge.shrink = 0;
  badge.align_items = ui::Align::Center;
  badge.justify = ui::Align::Center;
  ui.Key("example-hint");
  const ui::Interaction in = ui.Open(ui::Kind::Box, badge);
  ui::Element& e = ui.Current();
  e.hit = true;
  e.role = "button";
  e.label = v.tr("查看示例") + "：" + v.tr(label);
  if (in.hovered) e.style.background = kit.Color("background-tertiary-hover");
  kit.Icon(ui, "warning", 14, kit.Color(in.hovered ? "text-primary" : "text-tertiary"));
  ui.Close();
  std::string plain;
  for (const std::string& x : examples) plain += (plain.empty() ? "" : "\n") + x;
  desktopkit::WithRichTooltip(kit, ui, in, plain, [&] {
    ui::Style col;
    col.gap = 4;
    ui.Open(ui::Kind::Box, col);
    kit.Text(ui, v.tr("匹配示例"), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true});
    for (const std::string& x : examples) {
      ui::TextStyle ts;
      ts.family = "monospace";
      ts.size = 12;
      ts.color = kit.Color("text-primary");
      ui.Text(x, ts);
    }
    ui.Close();
  });
}

void securityGuardSettings(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config copy,
                           localconfig::Instance inst) {
  pageFrame f(v, ui, kit, copy, inst);
  securitySettingsState& st = v.pluginSettings.security;
  if (!st.loaded || st.revision != f.revision) securityFollowRevision(st, f.revision, f.settings);
  policyGroup(f);
  interceptionGroup(f);
  builtinRulesGroup(f);
  customRulesGroup(f);
  rulesActions(f);
}

}  // namespace kivo::desktopui
