/*
 * Carries one plug-in action from the UI thread to the worker and back. The start copies what the
 * job needs, marks the mirror busy and queues the job; the job sends the request, does any file
 * export and reads text to present, gathering it all in one shared outcome. Its continuation then
 * runs on the UI thread, ends the busy state and hands the outcome to a reporting step, which
 * picks a toast, notice or dialog. The busy flag and the stored cancel function are set before
 * queueing, so they have to be undone both in the continuation and when the queue refuses the job.
 */
#include "app/desktop/internal/desktopui/mirror/live_actions.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

// The running toast and every outcome in it.
struct actionRun {
  // `selected` is the history selection at the start of the run; finish compares it with the
  // current one to see whether the user has moved on.
  std::string historyID, key, title, pluginLabel, selected;
  bool copy = false, notify = false, present = false, select = false;
};

// What the job found out, handed to the continuation.
struct actionOutcome {
  // Starts as a failure, so an outcome that was never filled in cannot pass for a success.
  Result<api::ActionOutput> output = Fail(Error::Of(runtime::kCanceled));
  // Export.
  bool exportCancelled = false;
  std::optional<Error> exportError;
  std::string exportedPath, exportMime;
  // Presentation.
  std::string text, url;
  std::shared_ptr<const actionBitmap> qr;
  bool truncated = false;
};

Error unavailable(std::string what) { return api::MakeRefusal(std::move(what), "unavailable", 0); }

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A translated text with its one "%s" replaced by `arg` (`c`: a frame
// context).
template <class Translator>
std::string withTitle(const Translator& c, std::string_view text, const std::string& title) {
  std::string t = c.tr(text);
  // Only the first "%s" is replaced and the result is not scanned again, so a title that itself
  // contains "%s" is shown as it is. A text without the placeholder comes back unchanged.
  if (size_t p = t.find("%s"); p != std::string::npos) t.replace(p, 2, title);
  return t;
}

// A missing key, a value that is not a string and a non-object all give "", so callers need one
// check for plug-in data of any shape.
std::string effectString(const api::Json& e, const char* key) {
  if (!e.is_object()) return "";
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

void update(const actionWindow& w, const std::string& title, std::string status, runtime::Duration d,
            std::string description = {}, std::optional<std::vector<revorir::ToastAction>> actions = {}) {
  if (!w.frame.toasts) return;
  revorir::ToastOptions o;
  o.Status = std::move(status);
  o.Duration = std::chrono::duration_cast<revorir::Millis>(d);
  o.Description = std::move(description);
  // Always set, to an empty list when the caller gives none: the update then says "no buttons"
  // outright, where the running toast had its cancel button.
  o.Actions = actions ? std::move(actions) : std::vector<revorir::ToastAction>{};
  w.frame.toasts->Update(kActionToast, title, std::move(o));
}

void dismiss(revorir::ToastStore* toasts) {
  if (toasts) toasts->Dismiss(kActionToast);
}

// The message and the notice are stored as untranslated source text; translation happens only for
// what goes into the toast.
void failure(liveState& s, const actionWindow& w, const actionRun& run, const Error& e) {
  s.message = liveErrorMessage(e);
  w.notice = std::string(kActionFailedNotice);
  update(w, withTitle(w.frame, "「%s」执行失败", run.title), "error", 4s, w.frame.tr(s.message));
}

// Reads part 0 of the item for the result dialog; any failure leaves it empty.
void readPresentation(api::Client& client, const runtime::Context& ctx, const std::string& id,
                      const actionServices& host, actionOutcome& out) {
  auto stream = client.HistoryContent(ctx, id, 0);
  if (!stream || !stream->body) return;
  std::string data;
  char buf[16384];
  bool ok = true;
  // Reads up to one byte past the limit to tell a full text from a cut one. With 65536 bytes held,
  // `want` is 1: a further byte makes 65537 and counts as truncated, while end of stream leaves
  // exactly 65536 and does not.
  while (data.size() <= kPresentLimit) {
    size_t want = std::min(sizeof buf, kPresentLimit + 1 - data.size());
    auto n = stream->body->Read(buf, want);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  stream->body->Close();
  // A read error discards the bytes already received, so the dialog never shows a partial text as
  // if it were whole.
  if (!ok) return;
  out.truncated = data.size() > kPresentLimit;
  if (out.truncated) data.resize(kPresentLimit);
  // Has to follow the cut, which may split a character: if a three-byte character starts at the
  // last byte kept, that lone byte is dropped here and the text ends at 65535 bytes.
  out.text = validUTF8(data);
  out.url = validHTTPURL(out.text);
  if (!out.url.empty()) out.qr = host.encodeActionQRImage ? host.encodeActionQRImage(out.url) : encodeActionQRImage(out.url);
}

// Opens a link a plug-in handed back: only HTTP and HTTPS ever reach the
// desktop's opener.
Status openLink(const actionWindow& w, const std::string& url) {
  if (validHTTPURL(url).empty()) return Fail(api::MakeRefusal(std::string(kOnlyHTTPLinks), "invalid", 0));
  return openExternalURL(w.host.openExternalURL, url);
}

// The first match decides and returns: a failed output, then host_open, then the effect's kind. No
// effect, or a kind not handled here, falls through to the general case.
void finish(liveState& s, const actionWindow& w, const actionRun& run, actionOutcome& o, bool byUser) {
  if (!o.output) {
    // The user's cancel matters only when the output failed. If the action completed before the
    // cancel took hold, its result is reported as usual.
    if (!byUser) {
      failure(s, w, run, o.output.error());
      return;
    }
    s.message.clear();
    w.notice.clear();
    if (run.notify) {
      update(w, withTitle(w.frame, "已取消「%s」", run.title), "warning", 3s);
    } else {
      dismiss(w.frame.toasts);
    }
    return;
  }
  const api::ActionOutput& out = *o.output;
  if (out.host_open) {
    // A "uri" target takes the same checked route as a plug-in's link. Other targets go to the
    // host's executor, and without one they become an "unavailable" failure.
    Status st = out.host_open->target == "uri" ? openLink(w, out.host_open->value)
                : w.host.executeOpenEffect
                    ? w.host.executeOpenEffect(out.host_open->target, out.host_open->value)
                    : Status(Fail(unavailable("no host opener")));
    if (!st) {
      failure(s, w, run, st.error());
    } else {
      dismiss(w.frame.toasts);
    }
    return;
  }
  const std::string kind = out.effect ? effectString(*out.effect, "kind") : "";
  if (kind == "open_url") {
    if (Status st = openLink(w, effectString(*out.effect, "url")); !st) {
      failure(s, w, run, st.error());
    } else if (run.notify) {
      update(w, withTitle(w.frame, "已执行「%s」", run.title), "success", 3s);
    } else {
      dismiss(w.frame.toasts);
    }
    return;
  }
  if (kind == "notify") {
    update(w, effectString(*out.effect, "notice"), "success", 3s);
    return;
  }
  if (kind == "export_file") {
    if (o.exportError) {
      failure(s, w, run, *o.exportError);
      return;
    }
    s.message.clear();
    w.notice.clear();
    // The path is also empty when the reply carried no "export" object, because the job then
    // skipped the export; that ends like a cancelled dialog.
    if (o.exportCancelled || o.exportedPath.empty()) {
      dismiss(w.frame.toasts);
      return;
    }
    std::string mime = o.exportMime;
    // MIME types compare without regard to case, so "Image/PNG" must count as an image. The lambda
    // takes unsigned char because tolower is undefined for negative values.
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool image = mime.size() > 5 && mime.starts_with("image/");
    std::vector<revorir::ToastAction> reveal(1);
    reveal[0].Label = w.host.revealInFolderLabel ? w.host.revealInFolderLabel() : w.frame.tr("在文件夹中显示");
    reveal[0].Variant = "secondary";
    // The button can be clicked long after this call, when `w` and `o` are gone, so the closure
    // owns copies of the function and the path.
    reveal[0].OnClick = [f = w.host.revealExportedFile, path = o.exportedPath] {
      if (f) f(path);
    };
    // For "/tmp/out/photo.png" the last slash is at 8, so the name starts at 9. Without a slash,
    // npos + 1 wraps to 0 and the whole path is kept.
    std::string name = o.exportedPath.substr(o.exportedPath.rfind('/') + 1);
    update(w, w.frame.tr(image ? "已导出图片" : "已导出文件"), "success", 5s, name, std::move(reveal));
    return;
  }
  // The general case.
  const bool applyFailed = run.copy && !out.applied;
  // True when the user picked another item during the run; the notice is then cleared, as it would
  // speak of an item no longer selected. A run that selects its own result is exempt.
  const bool selectionMoved = w.selected != run.selected && !run.select;
  // Happens even when the copy failed, since the result is in the history either way.
  if (run.select && !out.item.id.empty() && w.focusItem) w.focusItem(s, out.item.id);
  if (run.present) {
    if (applyFailed) {
      s.message.clear();
      w.notice.clear();
      update(w, w.frame.tr("已保存到历史，但未能写入剪贴板。"), "warning", 4s);
    } else {
      dismiss(w.frame.toasts);
      s.message.clear();
      w.notice = run.copy ? "已复制" : "";
    }
    actionResultState& r = w.result;
    // Resetting the whole record also drops the previous run's `qrImage`, so the dialog cannot
    // draw an old code beside a new link.
    r = actionResultState{};
    r.open = true;
    r.title = run.title;
    r.pluginLabel = run.pluginLabel;
    r.historyID = out.item.id;
    r.text = o.text;
    r.url = o.url;
    r.qr = o.qr;
    r.copied = run.copy && out.applied;
    r.applyFailed = applyFailed;
    r.truncated = o.truncated;
    if (selectionMoved) w.notice.clear();
    return;
  }
  if (applyFailed) {
    s.message = liveErrorMessage(api::MakeRefusal("action saved to history", "action_apply_failed", 0));
    w.notice = std::string(kActionFailedNotice);
    update(w, w.frame.tr("已保存到历史，但未能写入剪贴板。"), "warning", 4s);
    return;
  }
  s.message.clear();
  w.notice = run.copy ? "已复制" : "";
  if (selectionMoved) w.notice.clear();
  // Success without "notify" is silent, but the running toast still has to be removed here: it
  // neither expires nor can be dismissed by the user.
  if (!run.notify) {
    dismiss(w.frame.toasts);
    return;
  }
  update(w, withTitle(w.frame, run.copy ? "已完成「%s」· 已复制" : "已完成「%s」", run.title), "success", 4s);
}

}  // namespace

std::string bareFileName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (unsigned char c : name) {
    // Bytes from 0x80 up are kept because they may belong to multi-byte characters; the checks
    // below deal with those.
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  // Comes after the control bytes are dropped, since removing one can join its neighbours into a
  // new sequence, and before the loop below, which takes each length from the lead byte without a
  // bounds check.
  out = validUTF8(out);
  // C1 controls (U+0080..U+009F) and the bidirectional overrides and
  // isolates (U+202A..U+202E, U+2066..U+2069) would let a name show as
  // something other than what is saved ("gnp.exe" drawn as "exe.png").
  std::string clean;
  clean.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    unsigned char c = out[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    std::string_view seq(out.data() + i, n);
    // U+0080..U+009F are encoded as C2 80..C2 9F, so C2 85 is dropped while C2 A0 stays.
    bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0;
    // U+202E is E2 80 AE and U+2066 is E2 81 A6: the second byte picks the block, the third the
    // range within it.
    bool bidi = n == 3 && c == 0xe2 &&
                ((seq[1] == '\x80' && static_cast<unsigned char>(seq[2]) >= 0xaa &&
                  static_cast<unsigned char>(seq[2]) <= 0xae) ||
                 (seq[1] == '\x81' && static_cast<unsigned char>(seq[2]) >= 0xa6 &&
                  static_cast<unsigned char>(seq[2]) <= 0xa9));
    if (!c1 && !bidi) clean.append(seq);
    i += n;
  }
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
  // Reached by "dir/", where nothing follows the separator, and by "..", which the trimming of
  // trailing dots empties.
  if (clean.empty()) return "export";
  return clean;
}

// After a bad sequence only one byte is skipped and decoding resumes at the next, so valid text
// behind it survives: E4 followed by "a" loses E4 and keeps "a".
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // 0 marks a byte that cannot start a sequence: a stray continuation byte or F8 and above.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char d = s[i + k];
      ok = (d & 0xc0) == 0x80;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok) ok = !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
                 !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

// Only signals the token. The busy state and the toast stay until the job's continuation has run.
void cancelRunningAction(liveState& s) {
  if (s.actionCancel) s.actionCancel();
}

void runHistoryAction(liveState& s, const actionWindow& w, const std::string& historyID, const std::string& key) {
  if (!s.core || s.busy) return;
  api::Action action;
  bool found = false;
  for (const auto& a : s.snapshot.parts().actions) {
    if (a.key == key) {
      action = a;
      found = true;
      break;
    }
  }
  // A key the snapshot does not list still runs, under its own key as title, and is treated as
  // copy and notify.
  if (!found) {
    action.key = key;
    action.title = key;
    action.post_actions = {"copy", "notify"};
  }
  actionRun run;
  run.historyID = historyID;
  run.key = key;
  run.title = w.frame.tr(action.title);
  run.pluginLabel = w.host.actionPluginLabel ? w.host.actionPluginLabel(action.plugin_id) : action.plugin_id;
  run.copy = has(action.post_actions, "copy");
  run.notify = has(action.post_actions, "notify");
  run.present = has(action.post_actions, "present");
  run.select = has(action.post_actions, "select");
  // Obtained before the busy state and the running toast are set up, so a failure here has nothing
  // to undo.
  auto requestID = desktopRequestID(s);
  if (!requestID) {
    s.message = std::string(kCannotStart);
    w.notice = std::string(kActionFailedNotice);
    if (w.frame.toasts) {
      revorir::ToastOptions o;
      o.ID = std::string(kLiveMessageToast);
      w.frame.toasts->Error(w.frame.tr(s.message), std::move(o));
    }
    return;
  }
  run.selected = w.selected;

  s.invalidateSearch();
  // An action works on a history item, never on the configuration or the
  // plug-ins: it makes no snapshot stale (the history's load in flight was
  // dropped just above).
  startBusy(s, kBusyNotice, false);
  s.message.clear();
  if (w.frame.toasts) {
    revorir::ToastOptions o;
    o.ID = std::string(kActionToast);
    o.Loading = true;
    // A negative duration with NonDismissible keeps the toast up until finish updates or dismisses
    // it.
    o.Duration = revorir::Millis(-1);
    o.NonDismissible = true;
    revorir::ToastAction cancel;
    cancel.Label = w.frame.tr("取消");
    cancel.Variant = "secondary";
    // The cancelled run reports its end in this same toast, so the click must not close it.
    cancel.KeepOpen = true;
    cancel.OnClick = [&s] { cancelRunningAction(s); };
    o.Actions = std::vector<revorir::ToastAction>{std::move(cancel)};
    w.frame.toasts->Info(withTitle(w.frame, "正在执行「%s」…", run.title), std::move(o));
  }
  // The action's own token: the cancel button and the window's end stop
  // the request, the job's deadline stays the worker's.
  auto [actx, acancel] = runtime::Context::WithCancel(s.core->ctx);
  // Set before the job is queued, so a cancel also reaches a run that is still waiting for the
  // worker.
  s.actionCancel = acancel;
  api::Client* client = s.core->client;
  // `w` is borrowed for this call while the job runs later, so the services are copied. The job
  // passes `live` on without touching it; only the continuation, on the UI thread, uses it.
  const actionServices host = w.host;
  const runtime::Context windowCtx = s.core->ctx;
  liveState* live = &s;
  Job job = [client, host, run, actx, acancel, windowCtx, live, reenter = w.reenter,
             requestID = *requestID](const runtime::Context& jctx) {
    // The request ends at whichever comes first: `rctx` descends from the worker's context with
    // its deadline, and the next line forwards the action's own cancel to it.
    auto [rctx, rcancel] = runtime::Context::WithCancel(jctx);
    auto reg = actx.OnDone([c = rcancel] { c(); });
    auto o = std::make_shared<actionOutcome>();
    api::ActionInput in;
    in.cancel_on_context = true;
    in.request_id = requestID;
    in.apply = run.copy;
    o->output = client->ExecuteAction(rctx, run.historyID, run.key, in);
    const api::Json* effect = o->output && o->output->effect ? &*o->output->effect : nullptr;
    if (effect && effectString(*effect, "kind") == "export_file" && effect->contains("export") &&
        (*effect)["export"].is_object()) {
      const api::Json& ex = (*effect)["export"];
      std::string hid = effectString(ex, "history_id");
      int part = ex.value("part_index", 0);
      o->exportMime = effectString(ex, "mime");
      // The name comes from a plug-in: never a path into another folder.
      std::string name = bareFileName(effectString(ex, "suggested_name"));
      auto dest = host.pickExportDestination ? host.pickExportDestination(run.title, name, o->exportMime)
                                             : Result<std::string>(Fail(unavailable("no save dialog")));
      // Exactly one of exportError, exportCancelled and exportedPath is set by this chain. The
      // writer gets `rctx`, so a cancel can reach it; the save dialog gets no context.
      if (!dest) {
        o->exportError = dest.error();
      } else if (dest->empty()) {
        o->exportCancelled = true;
      } else if (!host.writeExportedHistoryPart) {
        o->exportError = unavailable("no file writer");
      } else if (Status st = host.writeExportedHistoryPart(rctx, hid, part, *dest); !st) {
        o->exportError = st.error();
      } else {
        o->exportedPath = *dest;
      }
    }
    // Read here on the worker, so that finish does no network reading on the UI thread.
    if (o->output && run.present && !o->output->item.id.empty()) {
      readPresentation(*client, rctx, o->output->item.id, host, *o);
    }
    rcancel();
    return Continuation([o, run, actx, acancel, windowCtx, live, reenter] {
      liveState& s = *live;
      // Must be computed before acancel(), which would make every run look cancelled. A closing
      // window is excluded, as it is not the user's cancel.
      const bool byUser = actx.Done() && !windowCtx.Done();
      acancel();
      s.actionCancel = nullptr;
      stopBusy(s);
      s.history.nextRefresh = {};
      // The callback refers to locals of this continuation, so `reenter` has to call it before
      // returning.
      if (reenter) reenter([&](const actionWindow& w) { finish(s, w, run, *o, byUser); });
    });
  };
  // A refused job never runs its continuation, so everything set up above is undone here by hand.
  if (!s.enqueueWithin(std::move(job), kActionTimeout)) {
    acancel();
    s.actionCancel = nullptr;
    stopBusy(s);
    dismiss(w.frame.toasts);
  }
}

}  // namespace kivo::desktopui
