/*
 * Pairs a plug-in instance with WeType's shared space and draws the two parts of its page that
 * lead there. The pairing group and the connection options both start the request through
 * pairWeType, one with a typed code and the other to resume. They share the pairing state in the
 * window's page settings: the request sets its busy flag, the drawing code disables its controls
 * by it, and the reply clears it and may leave a message. Once a channel serves the instance,
 * neither part offers pairing.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_wetype.h"

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/localapi/errors.h"

namespace kivo::desktopui {

namespace {

inline constexpr runtime::Duration kPairLimit = std::chrono::seconds(95);

}  // namespace

bool isWeType(const api::PluginInfo& p) { return p.external_channels && p.implementation_id == "kivo.wxime"; }

const externalChannel* channelForPlugin(const pluginsView& v, std::string_view id) {
  for (const externalChannel& c : v.channels) {
    if (c.backendID == id) return &c;
  }
  return nullptr;
}

// Any reason other than these three ends in the general text. The result is still untranslated;
// the caller passes it through tr.
std::string weTypePairMessage(const Error& e) {
  const std::string reason = api::ReasonOf(e);
  if (reason == "conflict") return "此插件已有配对。请在连接选项中恢复已有连接。";
  if (reason == "invalid_state") return "没有可恢复的连接。请使用新的配对码。";
  if (reason == "invalid_argument") return "配对码无效或已过期。";
  return "未能加入共享空间。请检查微信输入法并重试。";
}

void pairWeType(const pluginsView& v, const std::string& id, bool resume) {
  // The view is const but holds the page settings by reference, so this changes the window's own
  // state.
  weTypePairing& pair = v.pluginSettings.channelPair;
  // Returning before anything is cleared keeps the typed code when another operation is running.
  if (!v.live || !v.live->core || v.live->busy || pair.busy) return;
  liveState& s = *v.live;
  api::ChannelPairRequest req;
  req.backend_id = id;
  req.resume = resume;
  // The code must be copied before the clear below. After that it is gone from the form, so a
  // failed attempt needs it typed again.
  if (!resume) req.code = pair.code;
  pair.code.clear();
  pair.message.clear();
  // Removes an earlier attempt's failure, which uses the same toast ID, before the new attempt
  // starts.
  if (v.toasts) v.toasts->Dismiss(kWeTypePairToast);
  pair.busy = true;
  startBusy(s);
  api::Client* client = s.core->client;
  // The job outlives this call and the record `v` borrows from, so it captures copies and the
  // client pointer. The continuation gets a fresh record, which shadows the outer `v`.
  Job job = [client, req, id, back = v.port.resume](const runtime::Context& ctx) -> Continuation {
    Status done = Ok();
    if (auto r = client->PairChannel(ctx, req); !r) done = Fail(r.error());
    return back([done = std::move(done), id](const pluginsView& v) {
      if (!v.live) return;
      stopBusy(*v.live);
      v.live->history.nextRefresh = {};
      // The reply ends the pairing wherever the user is now; only its
      // message belongs to the page it was sent from.
      weTypePairing& pair = v.pluginSettings.channelPair;
      pair.busy = false;
      // `done` is true on success, which leaves no message. A failure for plug-in A that arrives
      // while B is shown is dropped too, after the busy flags were released.
      if (v.pluginSettings.id != id || done) return;
      pair.message = weTypePairMessage(done.error());
      if (v.toasts) v.toasts->Error(v.tr(pair.message), revorir::ToastOptions{.ID = std::string(kWeTypePairToast)});
    });
  };
  // A job that was not queued brings no reply, so both busy flags are taken back here; otherwise
  // the form would stay disabled.
  if (!s.enqueueWithin(std::move(job), kPairLimit)) {
    pair.busy = false;
    stopBusy(s);
  }
}

void weTypePairingContent(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const std::string& statusLabel,
                          bool ready, const api::PluginInfo& p) {
  weTypePairing& pair = v.pluginSettings.channelPair;
  const bool showBusy = v.live && v.live->showBusy();
  desktopkit::SettingsGroup(kit, ui, v.tr("微信输入法共享空间"), {}, "", [&] {
    // Checked before `ready`: an instance with a channel shows its connection even while the
    // plug-in is not ready.
    if (const externalChannel* c = channelForPlugin(v, p.id)) {
      ui.Key("connected");
      desktopkit::SettingsRow(kit, ui, c->enabled ? v.tr("已加入共享空间") : v.tr("已暂停"), c->name, false, {}, {});
      return;
    }
    if (!ready) {
      std::string desc;
      // An unconfigured plug-in gets the enabling text even if it also needs a restart. A
      // configured one that needs no restart shows only its status label.
      if (!p.configured) {
        desc = v.tr("启用插件并重启后，即可输入配对码。");
      } else if (p.restart) {
        desc = v.tr("重启后即可输入配对码。");
      }
      ui.Key("not-ready");
      desktopkit::SettingsRow(kit, ui, statusLabel, desc, false, {}, {});
      return;
    }
    ui::Style form;
    form.padding = ui::Edges::XY(16, 14);
    form.gap = 10;
    ui.Key("pair-form");
    ui.Open(ui::Kind::Box, form);
    ui.Key("instructions");
    styledText(ui, kit, v.tr("在微信输入法的跨设备设置中获取配对码。如有提示，请在微信输入法中确认配对。"), "body-regular",
               "text-secondary");
    ui.Key("code");
    desktopkit::FieldResult r = desktopkit::CodeField(
        kit, ui, {.Label = v.tr("6 位配对码"), .Length = 6, .Value = &pair.code, .Disabled = pair.busy || showBusy});
    // Read after the field, which holds a pointer to the code, so an edit it makes in this frame
    // already counts for the button.
    const bool six = pair.code.size() == 6;
    ui.Key("join");
    const bool clicked =
        desktopkit::Button(kit, ui, pair.busy ? v.tr("正在连接…") : v.tr("加入共享空间"),
                           {.Variant = desktopkit::ButtonPrimary, .Disabled = pair.busy || showBusy || !six, .Busy = pair.busy})
            .activated;
    ui.Close();
    // A submit from the field doesn't pass through the button, so the button's disabled state
    // can't stop it and the conditions are tested again.
    if ((clicked || r.Submitted) && six && !pair.busy && v.live && !v.live->busy) pairWeType(v, p.id, false);
  });
}

void weTypeConnectionOptions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool ready,
                             const api::PluginInfo& p) {
  weTypePairing& pair = v.pluginSettings.channelPair;
  const bool showBusy = v.live && v.live->showBusy();
  desktopkit::Disclosure(kit, ui, v.tr("连接选项"), &pair.optionsOpen, [&] {
    // Resuming is offered only while no channel serves this instance; adding another instance
    // below is offered in every state.
    if (ready && !channelForPlugin(v, p.id)) {
      ui.Key("resume");
      if (desktopkit::Button(kit, ui, v.tr("恢复已有连接"),
                             {.Variant = desktopkit::ButtonSecondary, .Disabled = pair.busy || showBusy})
              .activated &&
          !pair.busy && v.live && !v.live->busy) {
        pairWeType(v, p.id, true);
      }
    }
    ui.Key("create-instance");
    createPluginInstance(v, ui, kit, p);
  });
}

}  // namespace kivo::desktopui
