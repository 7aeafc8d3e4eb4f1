/*
 * Turns what a window asks for (copying, tagging, deleting, saving settings, asking for
 * invitations) into jobs that talk to the service off the window's thread. Most go through
 * mutateWithinOnSuccess, which admits one change at a time by the shared busy flag, runs the
 * operation in the job and hands back a continuation that updates the mirror and the window.
 * Operations therefore take copies of ids, revisions and the client pointer up front, and reach
 * the mirror again by posting continuations. A settings save shows the new record at once, edits
 * the text of config.toml in place and restores the old record if the save fails.
 */
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/mirror/history_entry.h"
#include "app/desktop/internal/desktopui/mirror/live_invitations.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/plugin_edit.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

// liveErrorMessage compares these keys with an error's reason letter by letter, so the mix of
// hyphens and underscores matters: a reason spelled the other way falls through to kUnconfirmed.
constexpr std::pair<std::string_view, std::string_view> kReasonMessages[] = {
    {"expired", "配对码或票据已过期，请让对方刷新后重试。"},
    {"invalid", "配对码或票据格式无效，请检查后重试。"},
    {"timeout", "连接超时，请确认双方网络可达后重试。"},
    {"conflict", "数据已变化。请刷新后重试。"},
    {"incomplete", "请输入完整的 6 位配对码或完整票据。"},
    {"unavailable", "对应同步渠道当前不可用，请检查插件运行状态。"},
    {"unsupported", "当前选择的本地同步渠道与该票据不兼容，请切换为对应的同步渠道。"},
    {"rate-limited", "尝试次数过多，请稍后再试。"},
    {"identity_mismatch", "设备身份校验不匹配，请核对指纹或重新配对。"},
    {"action_apply_failed", "动作结果已保存到历史记录。未能复制到剪贴板。"},
    {"config_apply_failed", "设置已保存，但未能生效。请检查设置后重试。"},
    {kReasonNotCopied, kNotCopied},
};
// An error without a listed reason does not prove that nothing changed, so this text asks the user
// to refresh and look rather than to try again.
constexpr std::string_view kUnconfirmed = "操作未能确认完成。请刷新数据后检查结果。";

// Shows nothing when the window has no frame function, no toasts or no translated text. Callers
// keep the message in liveState as well, so it is not lost with the toast.
void showMessageToast(const mutationWindow& w, const std::string& message, bool warning) {
  const frameContext f = w.frame ? w.frame() : frameContext{};
  if (!f.toasts) return;
  std::string text = f.tr(message);
  if (text.empty()) return;
  revorir::ToastOptions o;
  o.ID = std::string(kLiveMessageToast);
  if (warning) {
    f.toasts->Warning(text, std::move(o));
  } else {
    f.toasts->Error(text, std::move(o));
  }
}

// A refusal that did not come from the service.
Error refusal(std::string message, std::string_view reason) {
  // The user's text is chosen by the reason alone, so a refusal made here reads just like one the
  // service sent.
  return api::MakeRefusal(std::move(message), std::string(reason), 0);
}

// Accepts a revision sent as a string or as a number, so 7 and "7" both become the text 7 and can
// be compared. Any other type gives an empty string.
std::string revisionOfJson(const api::Json& r) {
  if (r.is_string()) return r.get<std::string>();
  if (r.is_number_integer()) return std::to_string(r.get<int64_t>());
  if (r.is_number_unsigned()) return std::to_string(r.get<uint64_t>());
  return "";
}

// Takes either a whole state or a bare configuration record, then follows the path one key at a
// time. A missing key, a step that is not an object or a final value that is not a string all give
// an empty string.
std::string configString(const api::Json& state, std::initializer_list<const char*> path) {
  const api::Json* j = &state;
  if (j->is_object() && j->contains("config")) j = &(*j)["config"];
  for (const char* k : path) {
    if (!j->is_object()) return "";
    auto it = j->find(k);
    if (it == j->end()) return "";
    j = &*it;
  }
  return j->is_string() ? j->get<std::string>() : "";
}

// The configuration record inside a state.
api::Json configOf(const api::Json& state) {
  if (!state.is_object()) return api::Json::object();
  auto it = state.find("config");
  return it != state.end() && it->is_object() ? *it : api::Json::object();
}

// The mirror's own fields that follow its configuration record.
void takeConfigRecord(liveState& s, const api::Json& record) {
  // Before the first state arrives this may not be an object, and assigning a key below would
  // throw on some other JSON types.
  if (!s.configState.is_object()) s.configState = api::Json::object();
  // Only the record is replaced. The revision and the path stay those of the last state taken, and
  // saveConfig's putBack relies on that to tell whether a newer state has arrived.
  s.configState["config"] = record;
  std::string lang;
  if (auto d = record.find("desktop"); d != record.end() && d->is_object()) {
    if (auto l = d->find("language"); l != d->end() && l->is_string()) lang = l->get<std::string>();
  }
  s.config.Config.Desktop.Language = lang;
  s.history.configPending = false;
}

// --- the in-place edit of config.toml ---

struct keyEdit {
  // The path from the root, one element for each table and the key's own name last, such as sync,
  // relay, url. The value beside it is finished TOML text, not a raw string.
  std::vector<std::string> key;
  std::optional<std::string> value;  // none: remove the key
};

// A value as TOML writes it, on one assignment's right side. Strings are
// written in double quotes, as people and the template write them.
// Tables inside arrays are written inline: an array of tables (the
// classifier's rules) then stays one assignment, `rules = [{ ... }]`.
void inlineTables(toml::node& n) {
  if (auto* a = n.as_array()) {
    for (auto& e : *a) {
      if (auto* t = e.as_table()) t->is_inline(true);
      inlineTables(e);
    }
  } else if (auto* t = n.as_table()) {
    // A table outside an array is only searched, not marked: its keys are compared and edited one
    // by one by diffTables.
    for (auto&& [k, v] : *t) inlineTables(v);
  }
}

// Lets the TOML library do the quoting: the value is put into a table under the key v, printed,
// and the key cut off again, so the number 30 is printed as "v = 30" and comes back as "30".
Result<std::string> valueText(const toml::node& n) {
  toml::table t;
  n.visit([&](const auto& x) { t.insert_or_assign("v", x); });
  // Must happen before printing. An array of tables would otherwise come out as sections with
  // headers, which have no right side to cut out.
  if (toml::node* v = t.get("v")) inlineTables(*v);
  std::ostringstream os;
  auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::indentation &
               ~toml::format_flags::allow_literal_strings & ~toml::format_flags::allow_multi_line_strings;
  os << toml::toml_formatter(t, flags) << "\n";
  std::string line = os.str();
  if (!line.starts_with("v = ")) return Fail(Error::New("a value of this kind cannot be edited in place"));
  line.erase(0, 4);
  while (line.ends_with('\n')) line.pop_back();
  return line;
}

// Lists the edits that turn one table into the other: the first loop finds new and changed keys,
// the second removed ones. From {a=1, b=2} to {a=1, c=3} it yields c set to 3 and b removed. The
// path in key is shared by the recursion, pushed and popped around each entry; after an error it
// is left partway and must not be used again.
Status diffTables(const toml::table& from, const toml::table& to, std::vector<std::string>& key,
                  std::vector<keyEdit>& out) {
  static const toml::table kEmpty;
  for (const auto& [k, n] : to) {
    key.emplace_back(k.str());
    const toml::node* old = from.get(k.str());
    // A table that is new is compared with an empty one, so each value in it becomes an edit of
    // its own.
    if (n.is_table() && (old == nullptr || old->is_table())) {
      if (auto st = diffTables(old ? *old->as_table() : kEmpty, *n.as_table(), key, out); !st) return st;
    } else {
      auto now = valueText(n);
      if (!now) return Fail(now.error());
      // Stays unset when the key is new, was a table or had a value that cannot be printed. An
      // unset value never equals the new text, so the edit is then always made.
      std::optional<std::string> before;
      if (old != nullptr && !old->is_table()) {
        auto b = valueText(*old);
        if (b) before = *b;
      }
      if (before != *now) out.push_back({key, *now});
    }
    key.pop_back();
  }
  for (const auto& [k, n] : from) {
    if (to.get(k.str()) != nullptr) continue;
    key.emplace_back(k.str());
    if (n.is_table()) {
      // A removed table is taken apart the same way, giving one removal for each value inside it.
      if (auto st = diffTables(*n.as_table(), kEmpty, key, out); !st) return st;
    } else {
      out.push_back({key, std::nullopt});
    }
    key.pop_back();
  }
  return Ok();
}

Result<std::string> editedText(const std::string& fileText, const api::Json& from, const api::Json& to,
                               bool clearRelayAccessKey, const std::optional<std::string>& newAccessKey);

Result<std::string> saveText(const std::string& path, const std::string& expected, const api::Json& from,
                             const api::Json& to, bool clearRelayAccessKey,
                             const std::optional<std::string>& newAccessKey) {
  if (path.empty()) return Fail(Error::New("the service did not say where its configuration file is"));
  // Stays empty when the file does not exist, and is then checked against the expected revision
  // like any other text. Other read errors end the save.
  std::string text;
  if (auto r = localconfig::ReadConfigText(path)) {
    text = std::move(*r);
  } else if (fsutil::ErrnoOf(r.error()) != ENOENT) {
    return Fail(r.error());
  }
  // The revision is the file's digest: a file changed since the window read
  // it is not edited on top of settings the user never saw.
  if (cryptoutil::Sha256Hex(text) != expected) {
    return Fail(refusal("configuration changed; read it again", "conflict"));
  }
  return editedText(text, from, to, clearRelayAccessKey, newAccessKey);
}

}  // namespace

std::string liveErrorMessage(const Error& e) {
  const std::string reason = api::ReasonOf(e);
  for (auto [r, m] : kReasonMessages) {
    if (reason == r) return std::string(m);
  }
  return std::string(kUnconfirmed);
}

// getrandom may fill only part of the buffer or be interrupted by a signal, so it is called until
// the buffer is full. On an error the buffer may be partly filled and must not be used.
Status systemRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New(fmt::format("system random source failed (errno {})", errno)));
    got += static_cast<size_t>(n);
  }
  return Ok();
}

// Spells 16 random bytes as 32 lowercase hex digits, high half first: the byte 0xA7 becomes "a7".
// An empty source means the system's. If the source fails there is no ID at all, rather than a
// weak one.
Result<std::string> newRequestID(const randomSource& source) {
  uint8_t b[16];
  if (auto st = (source ? source : randomSource(systemRandom))(b); !st) return Fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

Result<std::string> desktopRequestID(const liveState& s) {
  // A source set on the mirror wins over the system's. With the prefix the ID is 40 characters
  // long.
  auto id = newRequestID(s.randomBytes ? randomSource(s.randomBytes) : randomSource(systemRandom));
  if (!id) return Fail(id.error());
  return "desktop-" + *id;
}

// The busy flag blocks further changes from the first moment. This only decides whether the user
// sees it yet, by the time passed since busyAt.
bool liveState::showBusy() const {
  if (!busy) return false;
  return busyDelay{busyAt}.shown(now(), true);
}

// Pushes before waking, so that the woken window finds the continuation in the queue. False means
// it was not queued and will not run, so a caller must not count its effect as done.
bool postWithin(LiveCore& c, const runtime::Context& ctx, Continuation cont) {
  if (!c.results.Push(ctx, std::move(cont))) return false;
  c.wake->Wake();
  return true;
}

void startBusy(liveState& s, std::string_view text, bool changes) {
  s.busy = true;
  s.busyAt = s.now();
  s.busyText = std::string(text);
  if (changes) s.snapshot.changing();
}

// Clears what startBusy set on the mirror itself; the changing() call on the snapshot is not taken
// back here.
void stopBusy(liveState& s) {
  s.busy = false;
  s.busyAt = {};
  s.busyText.clear();
}

// The operation runs in the job and must not touch the mirror; the continuation it returns does,
// on the window's thread. That continuation keeps a raw pointer to the mirror and writes through
// the references in w, so both must outlive it. followUp runs only after a success.
void mutateWithinOnSuccess(liveState& s, const mutationWindow& w, liveOperation op, std::string successText,
                           runtime::Duration timeout, std::function<void()> followUp) {
  // A change asked for while another runs is dropped without a word, not queued. Callers that have
  // side effects before this call test the flag themselves.
  if (s.busy) return;
  // Copied now, because w.selected shows the window's current selection by the time the
  // continuation compares the two.
  const std::string selected = w.selected;
  liveState* live = &s;
  // A history load read before the change must not be applied after it.
  s.invalidateSearch();
  startBusy(s, kBusyNotice);
  s.message.clear();
  Job job = [op = std::move(op), successText = std::move(successText), followUp = std::move(followUp), selected, live,
             w](const runtime::Context& ctx) -> Continuation {
    Status st = op(ctx);
    return [st = std::move(st), successText, followUp, selected, live, w] {
      liveState& s = *live;
      stopBusy(s);
      // Reset after a failure too, since a failed operation may have changed something: a deletion
      // can stop halfway through its list.
      s.history.nextRefresh = {};
      if (!st) {
        s.message = liveErrorMessage(st.error());
        w.notice = std::string(kActionFailedNotice);
        showMessageToast(w, s.message, false);
      } else {
        s.message.clear();
        // Set before followUp runs, so that followUp can still replace or clear it, as
        // requestInvitation's does.
        w.notice = successText;
        if (followUp) followUp();
      }
      // The notice was about an item that is no longer the selected one.
      if (w.selected != selected) w.notice.clear();
    };
  };
  // A job that was not queued has no continuation to clear the flag, and a flag left set would
  // block every later change made this way.
  if (!s.enqueueWithin(std::move(job), timeout)) stopBusy(s);  // a refusal's text stays in message
}

// Reads the mirror now and returns an operation that holds only copies, so the job need not look
// at it. When the clipboard is reported unavailable the fallback does the copying and the request
// ID is not used.
liveOperation copyHistory(liveState& s, const std::string& id, const std::string& requestID) {
  if (s.clipboardUnavailable && s.clipboardUnavailable()) {
    auto fallback = s.copyFallback;
    return [fallback, id](const runtime::Context& ctx) -> Status {
      if (!fallback) return Fail(refusal("the clipboard fallback is unavailable", "unavailable"));
      return fallback(ctx, id);
    };
  }
  api::Client* client = s.core ? s.core->client : nullptr;
  return [client, id, requestID](const runtime::Context& ctx) -> Status {
    // Reported from inside the job, so that a missing client reaches the message and the toast the
    // same way as a refusal from the service.
    if (!client) return Fail(Error::Of(api::kServiceNotRunning));
    auto r = client->RestoreHistory(ctx, id, requestID);
    if (!r) return Fail(r.error());
    // Kept by the service is not on the clipboard: the user must not be
    // told it was copied.
    if (!r->is_object() || !r->value("local_applied", false)) {
      return Fail(refusal("the history item was not applied to the clipboard", kReasonNotCopied));
    }
    return Ok();
  };
}

void markDockCopied(liveState& s, const historyCopyWindow& w, const std::string& id) {
  w.dockCopiedID = id;
  w.dockCopiedUntil = s.now() + kDockCopiedFor;
}

// Copies the selected entry only if it is still in the window's list or is the retained entry; a
// selection found in neither place does nothing. The dock is marked as copied only after the copy
// succeeded.
void useEntry(liveState& s, const historyCopyWindow& w) {
  const std::string& selected = w.window.selected;
  std::string id;
  for (const auto& e : w.entries) {
    if (e.id == selected) id = e.id;
  }
  if (id.empty() && s.history.retained && s.history.retained->id == selected) id = s.history.retained->id;
  if (id.empty() || s.busy) return;
  auto requestID = desktopRequestID(s);
  if (!requestID) {
    s.message = std::string(kCannotStart);
    showMessageToast(w.window, s.message, false);
    return;
  }
  liveState* live = &s;
  mutateWithinOnSuccess(s, w.window, copyHistory(s, id, *requestID), "已复制", kMutationTimeout,
                        [live, w, id] { markDockCopied(*live, w, id); });
}

// The caller cannot change the favourite mark through this call: "favorite" is taken out of the
// given tags and put back only if the entry has it now. An entry tagged favorite and work, given
// only home, ends with home and favorite.
void setEntryTags(liveState& s, const mutationWindow& w, const std::string& id, std::vector<std::string> tags) {
  auto it = s.history.items.find(id);
  if (it == s.history.items.end()) return;
  std::erase(tags, "favorite");
  const auto& current = it->second.tags;
  if (std::find(current.begin(), current.end(), "favorite") != current.end()) tags.emplace_back("favorite");
  api::HistoryUpdate u;
  // The revision the mirror holds goes with the update, so the service is told which state of the
  // entry the new tags are based on.
  u.revision = it->second.revision;
  u.tags = std::move(tags);
  api::Client* client = s.core ? s.core->client : nullptr;
  mutateWithinOnSuccess(
      s, w,
      [client, id, u](const runtime::Context& ctx) -> Status {
        if (!client) return Fail(Error::Of(api::kServiceNotRunning));
        auto r = client->UpdateHistory(ctx, id, u);
        if (!r) return Fail(r.error());
        return Ok();
      },
      "标签已保存", kMutationTimeout);
}

// Looks up all the revisions before anything is sent. One ID that the mirror no longer holds stops
// the whole request, so no entry is deleted on the strength of an outdated list.
void deleteLiveEntries(liveState& s, const mutationWindow& w, const std::vector<std::string>& ids) {
  if (ids.empty() || s.busy) return;
  std::vector<std::pair<std::string, uint64_t>> records;
  for (const auto& id : ids) {
    auto it = s.history.items.find(id);
    if (it == s.history.items.end()) {
      s.message = std::string(kHistoryChanged);
      showMessageToast(w, s.message, true);
      return;
    }
    records.emplace_back(id, it->second.revision);
  }
  api::Client* client = s.core ? s.core->client : nullptr;
  mutateWithinOnSuccess(
      s, w,
      [client, records](const runtime::Context& ctx) -> Status {
        if (!client) return Fail(Error::Of(api::kServiceNotRunning));
        // Deletes one by one and stops at the first failure, with no undo. If the second of three
        // fails, the first is gone and the third is untouched.
        for (const auto& [id, revision] : records) {
          if (auto st = client->DeleteHistory(ctx, id, revision); !st) return st;
        }
        return Ok();
      },
      "已删除", kMutationTimeout);
}

// --- configuration ---

std::string configRevision(const api::Json& state) {
  if (!state.is_object()) return "";
  auto it = state.find("revision");
  return it == state.end() ? "" : revisionOfJson(*it);
}

// The draft is overwritten only when the configured address differs from the one last taken over.
// While that stays the same, what the user is typing survives repeated calls; once it changes, the
// draft and its error are replaced.
void syncConfigView(const liveState& s, const configView& c) {
  std::string mode = configString(s.configState, {"desktop", "color_mode"});
  if (!mode.empty()) c.theme = mode;
  std::string url = configString(s.configState, {"sync", "relay", "url"});
  if (url != c.relay.urlSynced) {
    c.relay.urlDraft = url;
    c.relay.urlSynced = url;
    c.relay.urlErr.clear();
  }
}

// Takes over the whole state with its revision and path, where takeConfigRecord alone swaps just
// the record. An answer that is not an object leaves everything as it was.
void applyConfigState(liveState& s, const configView& c, const api::Json& state) {
  if (!state.is_object()) return;
  s.configState = state;
  takeConfigRecord(s, configOf(state));
  s.config.Revision = std::strtoll(configRevision(state).c_str(), nullptr, 10);
  syncConfigView(s, c);
}

Result<std::string> editedConfigText(const std::string& fileText, const api::Json& from, const api::Json& to,
                                     bool clearRelayAccessKey) {
  return editedText(fileText, from, to, clearRelayAccessKey, std::nullopt);
}

namespace {

// Compares the two records with each other, not with the file, and rewrites only the keys that
// differ, so the rest of the text stays as the user wrote it.
Result<std::string> editedText(const std::string& fileText, const api::Json& from, const api::Json& to,
                               bool clearRelayAccessKey, const std::optional<std::string>& newAccessKey) {
  auto file = localconfig::Parse(fileText);
  if (!file) return Fail(Error::New("the configuration file is not valid; fix it first"));
  auto before = localconfig::ConfigFromJson(from);
  if (!before) return Fail(before.error());
  auto after = localconfig::ConfigFromJson(to);
  if (!after) return Fail(after.error());
  // The records never carry the relay access key: the file's stays unless
  // it is being cleared.
  before->sync.relay.access_key = file->sync.relay.access_key;
  // Clearing wins over a new key, and a new key over the one in the file.
  after->sync.relay.access_key = clearRelayAccessKey ? "" : newAccessKey ? *newAccessKey : file->sync.relay.access_key;
  std::vector<keyEdit> edits;
  std::vector<std::string> key;
  // Both records go through the same conversion, so a difference found here is one of settings and
  // not of spelling.
  if (auto st = diffTables(localconfig::ToTomlTable(*before), localconfig::ToTomlTable(*after), key, edits); !st) {
    return Fail(st.error());
  }
  const std::vector<std::string> accessKey{"sync", "relay", "access_key"};
  std::string text = fileText;
  for (const auto& e : edits) {
    // Cleared below, in its own line: the encoder would leave an empty key out.
    if (clearRelayAccessKey && e.key == accessKey) continue;
    // Each rewrite works on the text the one before it left.
    text = localconfig::RewriteKey(text, e.key, e.value);
  }
  if (clearRelayAccessKey) text = localconfig::RewriteKey(text, accessKey, "\"\"");
  // Reads the edited text back and compares the whole configuration, not just the edited keys. A
  // rewrite that missed its place, or a file whose other settings do not match the record, ends in
  // an error instead of being saved.
  auto check = localconfig::Parse(text);
  if (!check || localconfig::FormatToml(localconfig::ToTomlTable(*check)) !=
                    localconfig::FormatToml(localconfig::ToTomlTable(*after))) {
    return Fail(Error::New("the settings cannot be written into config.toml in place; edit it by hand"));
  }
  return text;
}

// Shows the new settings first and saves them in the background. Each way to fail before the
// service has accepted the text leads to putBack, directly or through rollback.
void saveConfig(liveState& s, const mutationWindow& w, const configView& view, bool clearRelayAccessKey,
                std::optional<std::string> newAccessKey, std::function<void()> followUp, api::Json config) {
  if (s.busy) return;
  const std::string expected = configRevision(s.configState);
  const std::string path = s.configState.is_object() ? s.configState.value("path", std::string()) : std::string();
  // Must be read before takeConfigRecord replaces the record below. It is both the base the edits
  // are worked out from and what putBack restores.
  const api::Json previous = configOf(s.configState);
  // The next frame already shows the new settings.
  takeConfigRecord(s, config);
  syncConfigView(s, view);
  liveState* live = &s;
  auto putBack = [live, view, expected, previous] {
    if (configRevision(live->configState) != expected) return;  // a newer one arrived
    takeConfigRecord(*live, previous);
    syncConfigView(*live, view);
  };
  // The job checks through this whether the core still exists before it posts anything, and does
  // not keep it alive while it waits for the service.
  std::weak_ptr<LiveCore> weak = s.core;
  api::Client* client = s.core ? s.core->client : nullptr;
  // Called in the job, where the mirror must not be touched, so it posts putBack to the window. If
  // the core is gone there is nothing left to restore.
  auto rollback = [weak, putBack](const runtime::Context& ctx) {
    if (auto c = weak.lock()) (void)postWithin(*c, ctx, putBack);
  };
  liveOperation op = [client, weak, live, view, path, expected, previous, config, clearRelayAccessKey, newAccessKey,
                      rollback, followUp](const runtime::Context& ctx) -> Status {
    if (!client) return Fail(Error::Of(api::kServiceNotRunning));
    auto text = saveText(path, expected, previous, config, clearRelayAccessKey, newAccessKey);
    if (!text) {
      rollback(ctx);
      return Fail(text.error());
    }
    // The expected revision is sent along so that a change made to the file after saveText read it
    // is refused as well.
    auto saved = client->SaveConfig(ctx, expected, *text);
    if (!saved) {
      rollback(ctx);
      // The service refuses a stale revision with 409 and no reason: the
      // file changed since it was read, which the user must hear as such.
      if (auto r = api::AsRefusal(saved.error()); r && r->status == 409 && r->reason.empty()) {
        return Fail(refusal(r->message, "conflict"));
      }
      return Fail(saved.error());
    }
    // The text was saved but the service could not put it to use. The window still takes the new
    // state and its revision, without a rollback; only followUp is skipped, and the user is told
    // below.
    const std::string applyError = saved->is_object() ? saved->value("apply_error", std::string()) : "";
    auto c = weak.lock();
    if (!c) return Fail(Error::Of(runtime::kCanceled));
    bool posted = postWithin(*c, ctx, [live, view, state = *saved, followUp, applyError] {
      applyConfigState(*live, view, state);
      if (followUp && applyError.empty()) followUp();
    });
    if (!posted) return Fail(ctx.Err().value_or(Error::Of(runtime::kCanceled)));
    if (!applyError.empty()) return Fail(refusal("saved but not applied", "config_apply_failed"));
    return Ok();
  };
  // followUp is not passed on here: the continuation posted above runs it, right after the new
  // state has been taken over.
  mutateWithinOnSuccess(s, w, std::move(op), "设置已保存", kMutationTimeout);
  // Not queued: nothing reaches the service, so the previous settings come
  // back at once.
  if (!s.busy) putBack();
}

}  // namespace

void saveLiveConfigTOMLThen(liveState& s, const mutationWindow& w, const configView& c, bool clearRelayAccessKey,
                            std::function<void()> followUp, api::Json config) {
  saveConfig(s, w, c, clearRelayAccessKey, std::nullopt, std::move(followUp), std::move(config));
}

void saveLiveConfigWithRelayKey(liveState& s, const mutationWindow& w, const configView& c, std::string accessKey,
                                std::function<void()> followUp, api::Json config) {
  // The key travels beside the record because the record never holds it.
  saveConfig(s, w, c, false, std::move(accessKey), std::move(followUp), std::move(config));
}

// --- invitations ---

namespace {

// One invitation request to the pairing backend: `fetch` asks the service
// and `store` puts the answer into the window's state on its own thread;
// `failed`, when given, is told of a refused request there. A `quiet`
// refusal (a renewal that fails again in a failing streak) shows no second
// toast: the job ends as a success that leaves no notice.
template <typename Fetch, typename Store>
void requestInvitation(liveState& s, const invitationWindow& w, Fetch fetch, Store store, const char* done,
                       std::function<void()> failed = nullptr, bool quiet = false) {
  api::Client* client = s.core ? s.core->client : nullptr;
  std::weak_ptr<LiveCore> weak = s.core;
  // Read on the window's thread when the request is made; the job works with this copy even if the
  // snapshot changes meanwhile.
  const std::string backend = s.snapshot.parts().pairingBackend;
  // Written by the job and read by the follow-up on the window's thread, hence shared and atomic.
  auto quietened = std::make_shared<std::atomic<bool>>(false);
  std::string* notice = &w.window.notice;
  mutateWithinOnSuccess(
      s, w.window,
      [client, weak, backend, fetch, store, failed, quiet, quietened](const runtime::Context& ctx) -> Status {
        if (!client) return Fail(Error::Of(api::kServiceNotRunning));
        auto got = fetch(*client, ctx, backend);
        if (!got) {
          // True only if the failure handler was really queued. If it was not, the error is
          // returned as usual even for a quiet request, so that the failure does not vanish.
          const bool told = failed && [&] {
            auto c = weak.lock();
            return c && postWithin(*c, ctx, failed);
          }();
          if (quiet && told) {
            quietened->store(true);
            return Ok();
          }
          return Fail(got.error());
        }
        auto c = weak.lock();
        if (!c || !postWithin(*c, ctx, [store, value = *got] { store(value); })) {
          return Fail(ctx.Err().value_or(Error::Of(runtime::kCanceled)));
        }
        return Ok();
      },
      done, kMutationTimeout,
      [quietened, notice] {
        // The job counted as a success, so the notice already says that the invitation was made;
        // it has to be removed again.
        if (quietened->load()) notice->clear();
      });
}

}  // namespace

void newLiveCode(liveState& s, const invitationWindow& w) {
  // Tested before codeAsked, so that a request that would be dropped is not recorded as asked.
  if (s.busy || s.snapshot.parts().pairingBackend.empty()) return;
  s.invitation.codeAsked();
  liveState* live = &s;
  requestInvitation(
      s, w,
      [](api::Client& client, const runtime::Context& ctx, const std::string& backend) {
        return client.NewCodeVia(ctx, backend);
      },
      [live, w](const api::Code& code) {
        live->invitation.codeArrived(code, live->now());
        w.inviteCode = code.code;
      },
      "配对码已生成",
      // Without a wait an expired code whose renewal fails (the rendezvous
      // is down) would be asked for again in every frame.
      [live] { live->invitation.codeFailed(live->now()); },
      // Only the first failure of a streak is told.
      s.invitation.renewal().Failing());
}

// Unlike a code request it passes no failure handler and is not quiet, so each failed attempt is
// told to the user.
void newLiveTicket(liveState& s, const invitationWindow& w) {
  if (s.busy || s.snapshot.parts().pairingBackend.empty()) return;
  s.invitation.ticketAsked();
  liveState* live = &s;
  requestInvitation(
      s, w,
      [](api::Client& client, const runtime::Context& ctx, const std::string& backend) {
        return client.ExportTicketVia(ctx, backend);
      },
      [live](const std::string& ticket) { live->invitation.ticketArrived(ticket); }, "票据已生成");
}

// Gathers the window's and the mirror's state, lets inviteRequestDue decide, and starts at most
// one request per call. The decision also sees the busy flag, and both request functions test it
// again.
void inviteUpkeep(liveState& s, const invitationWindow& w) {
  deviceTaskView task;
  task.deviceTask = w.deviceTask;
  task.deviceTaskForID = w.deviceTaskForID;
  const snapshotParts& parts = s.snapshot.parts();
  if (parts.join) task.joinDeviceID = parts.join->peer.id;
  task.pairingBackend = parts.pairingBackend;
  task.taskKnownPending = &s.taskKnownPending;
  inviteUpkeepInput in;
  in.page = w.page;
  in.deviceTask = w.deviceTask;
  in.inviteMode = w.inviteMode;
  in.matchingPending = matchingInlinePending(w.pending, task) != nullptr;
  in.pairingBackend = parts.pairingBackend;
  in.busy = s.busy;
  s.invitation.describe(in);
  in.nowMs = runtime::ToUnixMs(s.now());
  switch (inviteRequestDue(in)) {
    case inviteRequest::code:
      newLiveCode(s, w);
      break;
    case inviteRequest::ticket:
      newLiveTicket(s, w);
      break;
    case inviteRequest::none:
      break;
  }
}

}  // namespace kivo::desktopui
