/*
 * Builds the menu entries for history items from the view and the mirror, and carries a send from
 * the user's pick to its closing toast. startHistorySend claims the send slot in liveState on the
 * UI thread and spawns a task that submits, waits and polls with copies of what it needs. The task
 * reaches liveState only through posted closures: postStage reports progress, and finishSend takes
 * the sendOutcome at the end and frees the slot. Both compare the request id first, so a late
 * closure cannot write into a newer send. actionDockTransfer reads the same fields in between to
 * describe the running send.
 */
#include "app/desktop/internal/desktopui/history/history_actions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "internal/localapi/records_service.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using desktopkit::MenuEntry;

// Pairs of plug-in id and label; the label is the source text handed to tr(), so a change here
// also needs a matching translation.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kBuiltinPlugins = {{
    {"builtin.nettrell", "Nettrell 同步"},
    {"builtin.security", "敏感内容拦截"},
    {"builtin.preview", "智能预览"},
    {"builtin.classify", "内容分类"},
    {"builtin.export", "导出"},
}};

// The icon names an action may bring along. An action with another name, such as "rocket", still
// gets its menu entry, but with an empty Icon.
constexpr std::array<std::string_view, 17> kActionIcons = {"tag",  "chat",   "code",   "edit",   "file",    "link",
                                                           "lock", "send",   "text",   "globe",  "image",   "filter",
                                                           "folder", "shield", "devices", "package", "download"};

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool sendRunning(const historyView& v) { return v.live && static_cast<bool>(v.live->sendCancel); }

// Offline devices count too, because a send to one of them is accepted and queued.
bool hasOtherDevice(const historyView& v) {
  return std::any_of(v.devices.begin(), v.devices.end(), [](const device& d) { return d.id != "local"; });
}

bool busyShown(const historyView& v) { return v.live && v.live->showBusy(); }

// The selected item's id, from the window or the retained entry; "" when
// neither holds it.
std::string selectedID(const historyView& v) {
  for (const auto& e : v.entries) {
    if (e.id == v.selected) return e.id;
  }
  // The selected item may have left the loaded entries while the mirror still retains it, so a
  // send remains possible for it.
  if (v.live && v.live->history.retained && v.live->history.retained->id == v.selected) return v.selected;
  return {};
}

// What the send task hands back at its end.
struct sendOutcome {
  // Any of these sets it, and so does a wait or request cut short by a cancel; finishSend
  // therefore looks at `cancelled` before this flag.
  bool failed = false;  // the submission, its wait or an operation request failed
  std::string disposition;
  std::string operationID;
  bool cancelled = false;
};

// Gives "" for a value that is not an object, a missing key and a field that is not a string, so
// callers need to handle just one empty case.
std::string stringField(const api::Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Waits `d` on the context's clock; false when the context ended first.
bool pause(const runtime::Context& ctx, runtime::Duration d) {
  // The derived context ends at the timeout or together with its parent, whichever comes first.
  // Asking the parent afterwards tells the two apart.
  auto [t, cancel] = runtime::Context::WithTimeout(ctx, d, &ctx.clock());
  t.Wait();
  cancel();
  return !ctx.Done();
}

void postStage(const std::shared_ptr<LiveCore>& core, liveState* s, const std::string& requestID,
               std::string stage) {
  core->Post([s, requestID, stage = std::move(stage)] {
    // Runs later on the UI thread, when the send may be over or another may hold the slot, hence
    // the id check. While a cancel is under way the stage stays as it is.
    if (s->sendRequest == requestID && !s->sendCancelling) s->sendStage = stage;
  });
}

// A toast of the send under "live-message"; nothing without a store.
void sendToast(const historyView& v, std::string_view status, std::string_view title) {
  if (!v.frame.toasts) return;
  revorir::ToastOptions o;
  o.ID = "live-message";
  o.Status = std::string(status);
  v.frame.toasts->Show(title, std::move(o));
}

void signalOps(const std::shared_ptr<LiveCore>& core) {
  // The empty closure has no work of its own; it is posted to give the UI thread a turn in which
  // the raised signal can be noticed.
  if (core->opsChanged.Post() && core->wake) core->Post([] {});
}

// The end of a send, on the UI thread.
void finishSend(const historyView& v, liveState& s, const std::string& requestID, const sendOutcome& out) {
  // The slot belongs to the request named in sendRequest. If that is no longer this one, nothing
  // below may be touched.
  if (s.sendRequest != requestID) return;
  s.sendCancel = nullptr;
  s.sendRequest.clear();
  s.sendStage.clear();
  s.sendRetryItem.clear();
  s.sendCancelling = false;
  s.history.nextRefresh = runtime::TimePoint{};
  s.ops.Invalidate("send finished");
  // A record exists here just for a retry. If the attempt produced an operation, the record is
  // kept with an expiry 8 seconds from now; without one there is nothing to link to and it goes at
  // once.
  if (auto it = s.retryTargets.find(requestID); it != s.retryTargets.end()) {
    if (!out.operationID.empty()) {
      it->second.expiresAt = s.now() + 8s;
    } else {
      s.retryTargets.erase(it);
    }
  }
  // Placed after the clean-up on purpose: a cancelled send must free the slot and drop its state,
  // and only the toast is left out.
  if (out.cancelled) return;
  // The toast follows the submission's disposition, not the state in which the operation ended. A
  // failure wins over the disposition, "queued" stays silent, and any other value, including a
  // missing one, becomes a warning.
  if (out.failed || out.disposition == "failed") {
    sendToast(v, "error", v.tr("发送失败"));
  } else if (out.disposition == "disabled") {
    sendToast(v, "warning", v.tr("同步已暂停"));
  } else if (out.disposition != "queued") {
    sendToast(v, "warning", v.tr("发送失败"));
  }
}

}  // namespace

std::string actionPluginLabel(const frameContext& v, std::string_view pluginID) {
  for (const auto& [id, label] : kBuiltinPlugins) {
    if (id == pluginID) return v.tr(label);
  }
  return std::string(pluginID);
}

std::vector<MenuEntry> historyActionsFor(const historyView& v, const std::string& historyID, std::string_view prefix,
                                         const std::vector<std::string>& placements) {
  // An item unknown to the mirror yields no actions, since its kind is needed to match them. The
  // entries keep the snapshot's order.
  std::vector<MenuEntry> out;
  if (placements.empty() || !v.live) return out;
  auto item = v.live->history.items.find(historyID);
  if (item == v.live->history.items.end()) return out;
  std::set<std::string> taken;
  const bool disabled = busyShown(v);
  for (const api::Action& a : v.live->snapshot.parts().actions) {
    // A key is marked as taken only once an action has passed both the kind and the placement
    // test, so a record that was filtered out does not block a later one with the same key.
    if (taken.contains(a.key) || !contains(a.accepts, item->second.kind)) continue;
    if (std::none_of(placements.begin(), placements.end(),
                     [&](const std::string& p) { return contains(a.placements, p); })) {
      continue;
    }
    taken.insert(a.key);
    MenuEntry m;
    m.ID = std::string(prefix) + a.key;
    m.Label = v.tr(a.title);
    m.Subtitle = actionPluginLabel(v, a.plugin_id);
    if (std::find(kActionIcons.begin(), kActionIcons.end(), a.icon) != kActionIcons.end()) m.Icon = a.icon;
    // While the mirror is busy the actions stay visible but cannot be picked.
    m.Disabled = disabled;
    out.push_back(std::move(m));
  }
  return out;
}

// The "all" entry always comes first, even with no other device; historyItemMenu reads its
// Disabled flag through front() and relies on that.
std::vector<MenuEntry> sendMenuItems(const historyView& v) {
  const bool running = sendRunning(v);
  std::vector<MenuEntry> out;
  MenuEntry all;
  all.ID = "all";
  all.Label = v.tr("所有设备");
  all.Icon = "devices";
  all.Disabled = !hasOtherDevice(v) || running;
  out.push_back(std::move(all));
  if (!hasOtherDevice(v)) return out;
  MenuEntry sep;
  sep.ID = "devices";
  sep.Separator = true;
  out.push_back(std::move(sep));
  for (const device& d : v.devices) {
    if (d.id == "local") continue;
    MenuEntry m;
    m.ID = d.id;
    m.Label = d.name;
    // Being offline does not disable a device; only a running send does.
    m.Disabled = running;
    out.push_back(std::move(m));
  }
  return out;
}

// Copy, send and the plug-in actions work on exactly one item, while favourite and delete accept
// several. Entries that do not fit the selection are disabled, except plug-in actions, which are
// left out.
std::vector<MenuEntry> historyItemMenu(const historyView& v, const std::vector<std::string>& ids) {
  std::vector<MenuEntry> out;
  const bool one = ids.size() == 1;
  const bool busy = busyShown(v);
  MenuEntry copy;
  copy.ID = "copy";
  copy.Icon = "copy";
  copy.Label = v.tr("复制");
  copy.Disabled = !one;
  out.push_back(std::move(copy));

  // Starts false for an empty selection. One id that is unknown or lacks the "favorite" tag is
  // enough to offer adding rather than removing.
  bool allFavourite = !ids.empty();
  for (const std::string& id : ids) {
    const api::HistoryItem* item = nullptr;
    if (v.live) {
      if (auto it = v.live->history.items.find(id); it != v.live->history.items.end()) item = &it->second;
    }
    if (!item || !contains(item->tags, "favorite")) allFavourite = false;
  }
  MenuEntry pin;
  pin.ID = "pin";
  pin.Icon = "pin";
  pin.Label = v.tr(allFavourite ? "取消收藏" : "收藏");
  pin.Disabled = ids.empty() || busy;
  out.push_back(std::move(pin));

  MenuEntry send;
  send.ID = "send";
  send.Icon = "send";
  send.Label = v.tr("发送到");
  send.Children = sendMenuItems(v);
  for (MenuEntry& c : send.Children) {
    // The prefix turns the device id "d1" into "send:d1", which keeps it apart from the menu's own
    // IDs; separators keep theirs.
    if (!c.Separator) c.ID = "send:" + c.ID;
  }
  // The first child is "all", which is disabled exactly when there is no other device or a send is
  // running, so its flag stands for the whole submenu.
  send.Disabled = !one || send.Children.front().Disabled;
  out.push_back(std::move(send));

  if (one) {
    // Actions placed in the context menu go inline, those of the item menu into a submenu. The two
    // calls remove duplicates separately, so an action with both placements appears in both.
    for (MenuEntry& a : historyActionsFor(v, ids.front(), "action:", {"history.context_menu"})) {
      out.push_back(std::move(a));
    }
    std::vector<MenuEntry> more = historyActionsFor(v, ids.front(), "action:", {"history.item_menu"});
    if (!more.empty()) {
      MenuEntry actions;
      actions.ID = "actions";
      actions.Icon = "edit";
      actions.Label = v.tr("动作");
      actions.Disabled = busy;
      actions.Children = std::move(more);
      out.push_back(std::move(actions));
    }
  }
  MenuEntry sep;
  sep.ID = "sep";
  sep.Separator = true;
  out.push_back(std::move(sep));
  MenuEntry del;
  del.ID = "delete";
  del.Icon = "delete";
  del.Label = v.tr("删除");
  del.Destructive = true;
  del.Disabled = ids.empty();
  out.push_back(std::move(del));
  return out;
}

void sendTo(const historyView& v, const std::string& target) {
  if (std::string id = selectedID(v); !id.empty()) startHistorySend(v, id, target, "", api::Operation{});
}

desktopkit::ActionDockTransfer actionDockTransfer(const historyView& v, const std::string& historyID) {
  desktopkit::ActionDockTransfer t;
  if (!sendRunning(v)) return t;
  const liveState& s = *v.live;
  t.Sending = true;
  if (s.sendCancelling) {
    t.StatusLabel = v.tr("正在取消…");
  } else {
    static constexpr std::pair<std::string_view, std::string_view> kStages[] = {
        {"sending", "正在发送…"}, {"scanning", "正在扫描目录…"}, {"preparing", "正在准备目录…"}, {"processing", "正在提交…"}};
    // Stays in place for an empty stage, before the first report, and for a stage the table does
    // not know.
    t.StatusLabel = v.tr("正在准备发送…");
    for (const auto& [stage, text] : kStages) {
      if (s.sendStage == stage) t.StatusLabel = v.tr(text);
    }
  }
  t.CanCancel = !s.sendCancelling;
  t.CancelLabel = v.tr("取消");
  int64_t sent = 0, total = 0;
  for (const api::Operation& op : s.ops.snapshot().active) {
    // Matches by item or by request, so an operation is counted when either one ties it to what
    // the dock shows.
    if (op.history_id != historyID && op.request_id != s.sendRequest) continue;
    for (const api::OperationTarget& target : op.targets) {
      // Targets in other states are left out of both sums, so a finished one does not lift the
      // percentage of what is still to come.
      if ((target.state != "queued" && target.state != "sending") || !target.progress) continue;
      if (target.progress->total_bytes <= 0) continue;
      sent += target.progress->bytes_sent;
      total += target.progress->total_bytes;
    }
  }
  // With 25 of 100 bytes sent to one target and 0 of 100 to another this gives 100 * 25 / 200 =
  // 12.5. Without any sizes Progress stays unset, which also avoids a division by zero.
  if (total > 0) t.Progress = 100.0 * static_cast<double>(sent) / static_cast<double>(total);
  return t;
}

bool sendWaitsOnlyForOffline(const api::Operation& op, const std::vector<std::string>& offline) {
  // all_of is true for an empty range, so without this check an operation that lists no targets
  // yet would end the follow at once.
  if (op.targets.empty()) return false;
  return std::all_of(op.targets.begin(), op.targets.end(), [&](const api::OperationTarget& t) {
    return t.state == "queued" &&
           (contains(offline, t.target_id) || (!t.peer_id.empty() && contains(offline, t.peer_id)));
  });
}

void startHistorySend(const historyView& v, const std::string& historyID, const std::string& target,
                      const std::string& retryItem, const api::Operation& prior) {
  if (!v.live || !v.live->core) return;
  liveState& s = *v.live;
  if (s.sendCancel) return;
  std::vector<std::string> targets, offline;
  // Offline devices are collected whatever the target is, because the task compares the
  // operation's targets with them as they were at the start.
  for (const device& d : v.devices) {
    if (d.id == "local") continue;
    if (target == "all") targets.push_back(d.id);
    if (!d.online) offline.push_back(d.id);
  }
  if (target != "all") targets = {target};
  if (targets.empty()) return;
  // Made before any state is set, so a failure here leaves the slot free.
  auto requestID = newRequestID(s.randomBytes ? randomSource(s.randomBytes) : randomSource(systemRandom));
  if (!requestID) {
    sendToast(v, "error", v.tr("发送失败"));
    return;
  }
  std::shared_ptr<LiveCore> core = s.core;
  // Derived from the window's context, so the waiting ends with a cancel of this send as well as
  // with the window.
  auto [ctx, cancel] = runtime::Context::WithCancel(core->ctx);
  s.sendCancel = cancel;
  s.sendRequest = *requestID;
  s.sendStage.clear();
  s.sendRetryItem = retryItem;
  s.sendCancelling = false;
  if (!retryItem.empty()) {
    historyRetry rec;
    // The new record takes over the sources of the prior attempt and adds that attempt's own
    // operation. Sources {"op-first"} and prior "op-old" become {"op-first", "op-old"}, so the
    // chain grows with each retry.
    if (auto it = s.retryTargets.find(prior.request_id); !prior.request_id.empty() && it != s.retryTargets.end()) {
      rec.sources = it->second.sources;
    }
    if (!prior.id.empty()) rec.sources.push_back(prior.id);
    rec.targets = prior.targets;
    s.retryTargets[*requestID] = std::move(rec);
  }
  liveState* sp = &s;
  // `sp` is only passed on to posted closures; the task itself must not read or write through it,
  // as liveState belongs to the UI thread.
  s.spawn([core, post = v.window.post, sp, ctx = ctx, cancel = cancel, id = *requestID, historyID, targets = std::move(targets),
           offline = std::move(offline)] {
    sendOutcome out;
    api::SubmitInput in;
    in.history_id = historyID;
    in.async = true;
    in.request_id = id;
    in.snapshot = api::Json::object();
    in.device_ids = targets;
    // The submit runs on the window's token: a cancel must not cut a
    // submission that the service may already have taken.
    auto sub = core->client->Submit(core->ctx, in);
    api::SubmissionResult res;
    if (!sub) {
      out.failed = true;
    } else {
      res = *sub;
      // Only a submission still in processing is waited for. Any other phase is already an answer,
      // and its fields are read directly below.
      if (res.phase == "processing") {
        api::SubmissionResult last;
        Status w = core->client->WaitSubmission(
            ctx, id, [&](const std::string& stage) { postStage(core, sp, id, stage); }, &last);
        res = last;
        out.failed = !w.has_value();
      }
    }
    out.disposition = stringField(res.raw, "sync_disposition");
    out.operationID = stringField(res.raw, "operation_id");
    if (!out.failed && !out.operationID.empty()) {
      postStage(core, sp, id, "sending");
      signalOps(core);
      while (true) {
        auto op = core->client->Operation(ctx, out.operationID);
        if (!op) {
          out.failed = true;
          break;
        }
        // A record that does not read is no answer yet: poll again.
        const api::Operation o = decodeOperation(*op).value_or(api::Operation{});
        // Checked before the pause, so an operation that has already settled ends the send without
        // a delay.
        if (operationDone(o) || sendWaitsOnlyForOffline(o, offline)) break;
        if (!pause(ctx, std::chrono::milliseconds(kSendPollMs))) break;
      }
    }
    // Must be read before cancel() below, which ends ctx itself and would make every send look
    // cancelled.
    out.cancelled = ctx.Done();
    if (out.cancelled) {
      // ctx has already ended here, so the request runs on the window's context, with a limit of 3
      // seconds to keep the task from hanging on it.
      auto [cctx, ccancel] = runtime::Context::WithTimeout(core->ctx, 3s, &core->clock);
      (void)core->client->CancelSubmission(cctx, id);
      ccancel();
    }
    cancel();
    if (post) post([sp, id, out](const historyView& v) { finishSend(v, *sp, id, out); });
  });
}

}  // namespace kivo::desktopui
