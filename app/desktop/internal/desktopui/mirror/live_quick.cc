#include "app/desktop/internal/desktopui/mirror/live_quick.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "internal/localapi/errors.h"
#include "internal/localapi/media_type.h"

namespace kivo::desktopui {

namespace {

// The media type of `mime` without parameters, lower case; the trimmed
// value when it does not parse.
std::string baseMediaType(std::string_view mime) {
  if (auto m = api::ParseMediaType(mime)) return m->type;
  std::string out;
  size_t b = mime.find_first_not_of(" \t"), e = mime.find_last_not_of(" \t");
  if (b == std::string_view::npos) return out;
  for (char c : mime.substr(b, e - b + 1)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The widget kit's content kind of a service record's kind: 0 text, 2
// image, 3 file, 4 folder (code is never told apart here).
int contentKind(std::string_view kind) {
  if (kind == "image") return 2;
  if (kind == "files") return 3;
  if (kind == "directory" || kind == "directory_reference") return 4;
  return 0;
}

std::string_view kindLabel(int kind) {
  switch (kind) {
    case 1:
      return kQuickCode;
    case 2:
      return kQuickImages;
    case 3:
      return kQuickFiles;
    case 4:
      return kQuickFolders;
    default:
      return kQuickText;
  }
}

bool hasTag(const std::vector<std::string>& tags, std::string_view t) {
  return std::find(tags.begin(), tags.end(), t) != tags.end();
}

// Until the history workspace's date format is built: the local date and
// time, numbers only (nothing to translate).
std::string rowAge(int64_t createdAtMs) {
  if (createdAtMs <= 0) return {};
  std::time_t t = static_cast<std::time_t>(createdAtMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

std::string sourceAppName(const api::HistoryItem& item) {
  if (!item.source_application || !item.source_application->is_object()) return {};
  const auto& app = *item.source_application;
  for (const char* k : {"name", "identifier"}) {
    if (auto it = app.find(k); it != app.end() && it->is_string()) {
      std::string v = trimmed(it->get<std::string>());
      if (!v.empty()) return v;
    }
  }
  return {};
}

// Until the history workspace decides it: a row expects an image preview
// when its record has a readable part of an image type.
bool expectImagePreview(const api::HistoryItem* item) {
  if (!item) return false;
  for (const auto& p : item->parts) {
    if (p.available && baseMediaType(p.mime).starts_with("image/")) return true;
  }
  return false;
}

std::string timeKey(std::string_view label) {
  static constexpr std::pair<std::string_view, std::string_view> kTimes[] = {
      {"今天", "today"},          {"昨天", "yesterday"},        {"前天", "day_before_yesterday"},
      {"最近 7 天", "last_7d"},   {"最近 30 天", "last_30d"},   {"本周", "this_week"},
      {"上周", "last_week"},      {"本月", "this_month"},       {"上月", "last_month"}};
  for (auto [l, k] : kTimes) {
    if (l == label) return std::string(k);
  }
  return {};
}

// Adds one panel condition to the search.
void addCondition(HistorySearchQuery& q, std::string_view dimension, const std::string& value, runtime::TimePoint now) {
  if (dimension == "tag") {
    if (!hasTag(q.tags, value)) q.tags.push_back(value);
  } else if (dimension == "time") {
    std::string key = timeKey(value);
    q.created_from_ms = q.created_before_ms = 0;
    if (!key.empty()) {
      searchConditions bounds;
      bounds.timeRange = key;
      HistorySearchQuery f = historySearchQuery(bounds, now);
      q.created_from_ms = f.created_from_ms;
      q.created_before_ms = f.created_before_ms;
    }
  } else if (dimension == "type") {
    if (value == kQuickImages) {
      q.types.push_back("image");
    } else if (value == kQuickFiles) {
      q.types.push_back("files");
    } else if (value == kQuickText) {
      q.types.push_back("text");
    } else if (value == kQuickRichText) {
      q.types.push_back("richtext");
    } else if (value == kQuickFolders) {
      q.types.push_back("directory");
      q.types.push_back("directory_reference");
    }
  } else if (dimension == "source") {
    if (value == "local" || value == "external" || value == "migration") {
      q.sources.push_back({value, ""});
    } else {
      q.sources.push_back({"device", value});
    }
  } else if (dimension == "extension") {
    std::string ext;
    for (char c : value) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (!ext.empty() && !hasTag(q.extensions, ext)) q.extensions.push_back(ext);
  }
}

const entry* mirrorRow(const quickLive* live, const std::string& id) {
  if (!live || !live->view) return nullptr;
  for (const auto& e : live->view->rows()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const api::HistoryItem* mirrorItem(const liveState* s, const std::string& id) {
  if (!s) return nullptr;
  auto it = s->history.items.find(id);
  return it == s->history.items.end() ? nullptr : &it->second;
}

}  // namespace

std::string qpWebLink(const qpEntry& e) {
  // A text row stays a text row (it pastes as text); only its opening
  // treats a lone link as the link it is.
  if (e.kind != "链接" && e.kind != kQuickText && e.kind != kQuickRichText) return "";
  return validHTTPURL(e.text);
}

qpEntry quickEntry(const entry& e, const api::HistoryItem* item) {
  qpEntry r;
  r.highlights = e.highlights;
  r.id = e.id;
  int kind = contentKind(item ? std::string_view(item->kind) : std::string_view(e.kind));
  r.kind = std::string(kindLabel(kind));
  if (kind == 0 && item) {
    for (const auto& p : item->parts) {
      if (baseMediaType(p.mime) == "text/html") r.kind = std::string(kQuickRichText);
    }
  }
  // Until the workspace's titles are built: the row's title, else its kind
  // (the title a record without readable text gets).
  r.title = !e.title.empty() ? e.title : std::string(kindLabel(kind));
  r.text = !e.text.empty() ? e.text : e.preview;
  if (item) {
    r.source = item->device_name;
    r.sourceAppName = sourceAppName(*item);
  }
  r.age = rowAge(e.createdAtMs);
  r.previewError = e.previewError;
  for (const auto& t : e.tags) {
    if (t != "favorite") r.tags.push_back(t);
  }
  r.favorite = hasTag(item ? item->tags : e.tags, "favorite");
  r.lost = !e.contentError.empty();
  return r;
}

std::unique_ptr<quickPanelState> newLiveQuick(const runtime::Context& ctx, api::Client* client, runtime::Clock& clock,
                                              RedrawHandle redraw, std::string theme,
                                              std::function<void(const std::string&)> root) {
  auto p = std::make_unique<quickPanelState>();
  p->theme = std::move(theme);
  p->visible = true;
  p->hovered = -1;
  p->keyboard = true;
  auto bridge = std::make_unique<quickLive>();
  bridge->view = newQuickMirror(ctx, client, clock);
  bridge->root = std::move(root);
  bridge->mergeDone = std::make_shared<runtime::BoundedQueue<quickContinuation>>(kMergeDoneQueue);
  bridge->view->live()->bindWake(std::move(redraw));
  p->live = bridge.get();
  p->owned = std::move(bridge);
  // Set before the first poll, so that the mirror's first load is already
  // the panel's search (and takes the fast first page).
  p->live->view->setSearch(p->searchQuery(clock.Now()));
  return p;
}

void quickLive::close() {
  if (view) view->close();
  if (mergeDone) mergeDone->Drain(kMergeDoneQueue);
}

void quickLive::poll(quickPanelState& p) {
  liveState* s = mirror();
  if (!s || !view) return;
  quickMirror& m = *view;
  // 1. Merge outcomes, never while a focus-loss dismissal is pending.
  if (mergeDone && !p.isBlurPending()) {
    while (auto c = mergeDone->TryPop()) (*c)(p);
  }
  const runtime::TimePoint now = s->now();
  m.setSearch(p.searchQuery(now));
  const bool queryWaits = p.queryDue != runtime::TimePoint{};
  // 2. The mirror's frame, once the panel's query is settled.
  if (!queryWaits) {
    m.setSearchText(p.query);
    if (!p.previewID.empty() && m.selected() != p.previewID) m.select(p.previewID);
    m.poll();
  }
  // 3. A history that cannot be read is reported once.
  if (!s->history.loaded && !s->history.readError.empty() && !historyFailureReported) {
    historyFailureReported = true;
    p.telemetry.onHistoryReady(true);
  }
  // 4. Rows of an older search stay as they were projected.
  const bool current = !s->history.displayedQuery || s->history.displayedQuery == m.search(now);
  // 5. The projection, only when the mirror's serials moved.
  if (current && (s->history.appliedSerial != seen || s->details.contentSerial != contentSeen)) {
    const bool newResult = s->history.appliedSerial != seen;
    seen = s->history.appliedSerial;
    contentSeen = s->details.contentSerial;
    std::string keepID;
    if (!resetSelection && p.selected >= 0 && static_cast<size_t>(p.selected) < p.rows.size()) {
      keepID = p.rows[static_cast<size_t>(p.selected)].id;
    }
    p.entries.clear();
    p.entries.reserve(m.rows().size());
    const auto tr = [&m](std::string_view t) { return m.tr(t); };
    for (const auto& e : m.rows()) {
      qpEntry r = quickEntry(e, mirrorItem(s, e.id));
      // A title the mirror made (a kind's name) is a text of the catalogue;
      // one taken from the content is the user's own words.
      if (e.title.empty() || e.generatedTitle) r.title = m.tr(r.title);
      if (r.kind == kQuickFolders) r.text = folderTextShown(r.text, tr);
      // A record without a device name is this device's (or an import's):
      // named as the main window names its source, never left blank.
      if (r.source.empty() && !e.source.empty()) r.source = m.sourceName(e.source);
      p.entries.push_back(std::move(r));
    }
    p.rows = p.entries;
    if (!p.multiIDs.empty()) {
      for (const auto& r : p.rows) {
        if (auto it = p.multiEntries.find(r.id); it != p.multiEntries.end()) it->second = r;
      }
    }
    p.selected = 0;
    if (!keepID.empty()) {
      for (size_t i = 0; i < p.rows.size(); ++i) {
        if (p.rows[i].id == keepID) p.selected = static_cast<int>(i);
      }
    }
    if (resetSelection) {
      resetSelection = false;
      p.hovered = -1;
      p.gridTop = 0;
      p.revealSelection = true;
      p.keyboard = true;
      p.anchor = {};
    }
    if (newResult) {
      p.telemetry.onHistoryReady(false);
      p.telemetry.onSearchEnd("succeeded");
      p.hovered = -1;
      p.schedulePreview();
    }
    p.update();
  }
  // 6. The next page, when the selection or the pointer nears the end.
  const int n = static_cast<int>(p.rows.size());
  if (!queryWaits && !s->history.loading && now >= s->history.pageRetry && !s->history.cursor.empty() &&
      (p.selected >= n - 8 || p.hovered >= n - 8)) {
    m.loadPage(true);
  }
}

void quickPanelState::update() {
  // The flyout draws the suggestion focus that keys move.
  if (suggestInvalidate && visible && suggestOpen && menu.empty()) suggestInvalidate();
  if (onUpdate) {
    onUpdate();
  } else if (live && live->mirror()) {
    live->mirror()->wake();
  }
}

const std::string& quickPanelState::tr(std::string_view text) const {
  // Without the panel's mirror there is no language to read: the source
  // text, as for a text the catalogue lacks.
  if (!live || !live->view) return i18n::TranslateText("zh-CN", text);
  return live->view->tr(text);
}

void quickPanelState::host(const std::string& target) {
  // The main window takes over: the focus stays with it, not the target.
  if (dismissEngine) dismissEngine(false);
  if (live && live->root) live->root(target);
  visible = false;
  update();
}

void quickPanelState::restore(bool paste, bool plain, bool keepOpen) {
  if (!live || !live->system) return;
  // A pick typed before the debounced search ran would act on the rows of
  // the previous query: the search runs now and the pick waits for its
  // first rows (tick).
  if (queryDue != runtime::TimePoint{}) {
    pendingRestore = pendingAction{paste, plain, keepOpen, 0};
    applySearch();
    return;
  }
  int i = hovered >= 0 && !keyboard ? hovered : selected;
  if (i < 0 || static_cast<size_t>(i) >= rows.size()) return;
  const qpEntry& row = rows[static_cast<size_t>(i)];
  if (plain && row.kind != kQuickText && row.kind != kQuickRichText) return;
  if (live->mirror() && live->mirror()->busy) return;
  pasteFailure.clear();
  Controller& c = *live->system;
  if (!c.start(row.id, plain, paste, keepOpen, false, nullptr)) {
    pasteFailure = c.Sent() || c.Message() == "已复制" ? std::string() : c.Message();
  }
}

std::string quickPanelState::mergeSelectionKey() const {
  std::string k = mergeSepID;
  for (const auto& id : multiIDs) {
    k.push_back('\0');
    k += id;
  }
  return k;
}

void quickPanelState::invalidateMerge() {
  if (mergeCancel) mergeCancel();
  mergeCancel = nullptr;
  mergeBusy = false;
  mergeSince = {};
  mergeReqKey.clear();
  mergeReqID.clear();
  mergeReqUnconfirmed = false;
  mergeCommittedID.clear();
  ++mergeGen;
}

HistorySearchQuery quickPanelState::searchQuery(runtime::TimePoint t) const {
  HistorySearchQuery q;
  q.text_terms = queryLiteral(literalQuery());
  q.tag_match = "all";
  if (favoriteOnly) addCondition(q, "tag", "favorite", t);
  if (!kind.empty()) addCondition(q, "type", kind, t);
  for (const auto& c : chips) addCondition(q, c.dimension, c.value, t);
  return q;
}

std::pair<float, float> quickPanelState::quickImageSize(const qpEntry& row) const {
  const entry* e = mirrorRow(live, row.id);
  if (!e || !e->picture) return {0, 0};
  // The detail reader keeps the row's decoded picture there.
  auto picture = std::static_pointer_cast<const historyImage>(e->picture);
  return imageDimensions(picture.get(), nullptr);
}

std::pair<std::shared_ptr<ui::Bitmap>, std::shared_ptr<historyImage>> quickPanelState::quickImage(
    const qpEntry& row) const {
  const entry* e = mirrorRow(live, row.id);
  if (!e) return {};
  return {e->image, e->picture};
}

bool quickPanelState::quickImageLoading(const qpEntry& row) const {
  if (row.kind != kQuickFiles || row.lost || !live) return false;
  const liveState* s = live->mirror();
  if (!s || s->details.content.contains(row.id)) return false;
  if (!mirrorRow(live, row.id)) return false;
  return expectImagePreview(mirrorItem(s, row.id));
}

bool quickPanelState::quickHasImagePreview(const qpEntry& row) const {
  if (row.kind == kQuickImages) return true;
  if (row.kind != kQuickFiles) return false;
  const entry* e = mirrorRow(live, row.id);
  if (e && (e->picture || e->image)) return true;
  return quickImageLoading(row);
}

std::vector<qpRelaxation> quickPanelState::liveRelaxations() {
  std::vector<qpRelaxation> out;
  liveState* s = live ? live->mirror() : nullptr;
  if (!s) return out;
  const HistorySearchQuery base = searchQuery(s->now());
  struct candidate {
    std::string_view dimension, label;
    HistorySearchQuery query;
  };
  std::vector<candidate> cands;
  auto widened = [&](std::string_view dimension, std::string_view label, auto change) {
    HistorySearchQuery q = copySearchQuery(base);
    change(q);
    cands.push_back({dimension, label, std::move(q)});
  };
  if (favoriteOnly) {
    widened("favorite", "去掉 ★ 已收藏", [](HistorySearchQuery& q) { std::erase(q.tags, "favorite"); });
  }
  if (!base.types.empty()) widened("type", "去掉所有类型", [](HistorySearchQuery& q) { q.types.clear(); });
  if (std::any_of(base.tags.begin(), base.tags.end(), [](const std::string& t) { return t != "favorite"; })) {
    widened("tag", "去掉所有标签", [this](HistorySearchQuery& q) {
      q.tags.clear();
      if (favoriteOnly) q.tags.push_back("favorite");
    });
  }
  if (base.created_from_ms >= 1 || base.created_before_ms > 0) {
    widened("time", "时间范围扩大到全部", [](HistorySearchQuery& q) { q.created_from_ms = q.created_before_ms = 0; });
  }
  if (!base.sources.empty()) widened("source", "包含所有设备", [](HistorySearchQuery& q) { q.sources.clear(); });
  if (!base.extensions.empty()) {
    widened("extension", "去掉扩展名限制", [](HistorySearchQuery& q) { q.extensions.clear(); });
  }
  if (cands.empty()) return out;
  std::vector<HistorySearchQuery> queries;
  for (const auto& c : cands) queries.push_back(c.query);
  s->requestCounts(queries);
  for (const auto& c : cands) {
    if (out.size() >= 3) break;
    auto it = s->catalogue.counts().find(c.query);
    if (it == s->catalogue.counts().end() || it->second == 0) continue;
    out.push_back({std::string(c.dimension), tr(c.label), it->second});
  }
  return out;
}

void quickPanelState::liveAction(std::string_view action) {
  if (action == "main" || action == "settings") {
    host(std::string(action));
    return;
  }
  int i = hovered >= 0 && !keyboard ? hovered : selected;
  if (i < 0 || static_cast<size_t>(i) >= rows.size()) return;
  if (live && live->system && live->system->Busy()) return;
  const std::string id = rows[static_cast<size_t>(i)].id;
  quickMirror* m = live ? live->view.get() : nullptr;
  if (action == "delete") {
    if (m && live->deleteEntries) live->deleteEntries(*m, {id});
  } else if (action == "favorite") {
    if (m && live->toggleFavorites) live->toggleFavorites(*m, {id});
  } else if (action == "copy") {
    restore(false, false, false);
  } else if (action == "keep") {
    restore(true, false, true);
  } else if (action == "paste") {
    restore(true, false, false);
  } else if (action == "plain") {
    restore(true, true, false);
  } else if (action == "open") {
    // A link opens in the user's browser (web links only, never a command
    // or a local file); a file or folder shows in the file manager. Either
    // way the panel then loses the focus and goes.
    const qpEntry& e = rows[static_cast<size_t>(i)];
    if (const std::string link = qpWebLink(e); m && !link.empty()) {
      if (auto opened = m->openLink(link); !opened) {
        std::fprintf(stderr, "quick-panel: the link was not opened: %s\n", opened.error().Text().c_str());
      }
    } else if (e.kind == kQuickFiles || e.kind == kQuickFolders) {
      liveReveal(id);
    }
  }
  menu.clear();
  update();
}

namespace {

// The service's answer and the file manager's, together.
constexpr runtime::Duration kRevealLimit = std::chrono::seconds(10);

}  // namespace

void quickPanelState::liveReveal(const std::string& historyID) {
  liveState* s = live ? live->mirror() : nullptr;
  if (!s || !s->core || !live->reveal || !live->mergeDone) return;
  std::shared_ptr<LiveCore> core = s->core;
  auto done = live->mergeDone;
  s->spawn([core, done, reveal = live->reveal, historyID] {
    auto [ctx, cancel] = runtime::Context::WithTimeout(core->ctx, kRevealLimit, &core->clock);
    // Only the service knows where the item's file lies on this disk (a
    // file copied here, the stored copy of one received); it checks that
    // the file is still the one copied, and the opener checks the path again.
    auto out = core->client->ExecuteAction(ctx, historyID, "host.open/reveal", api::ActionInput{});
    cancel();
    std::string failure;
    if (!out) {
      const std::string reason = api::ReasonOf(out.error());
      failure = reason == "unavailable" || reason == "invalid_argument" ? kRevealNotOnDisk : kRevealFailed;
    } else if (!out->host_open || out->host_open->target != "reveal") {
      failure = kRevealNotOnDisk;
    } else if (Status shown = reveal(out->host_open->value); !shown) {
      std::fprintf(stderr, "quick-panel: the file was not shown: %s\n", shown.error().Text().c_str());
      failure = kRevealFailed;
    }
    if (core->ctx.Done()) return;
    quickContinuation cont = [failure](quickPanelState& p) {
      if (!p.visible) return;
      p.pasteFailure = failure;
      p.update();
    };
    if (done->Push(core->ctx, std::move(cont))) core->wake->Wake();
  });
}

}  // namespace kivo::desktopui
