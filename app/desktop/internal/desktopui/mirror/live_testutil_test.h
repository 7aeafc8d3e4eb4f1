// A local API stand-in for the live mirror's tests: an in-process transport
// under a real api::Client that answers like the service would for what the
// mirror reads (status, listing, search with keyset cursors bound to the
// service instance, one item, configuration, snapshot lists, candidates,
// counts and the event stream), records every request, and lets a test hold
// requests (latency), refuse them, go away (not running), restart under a
// new instance, and push or cut event streams.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/translate.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// Unix ms of a wall-clock time in the process's local time zone.
inline int64_t LocalMs(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// One stored part of an item with its content.
struct FakePart {
  std::string kind = "text";
  std::string mime = "text/plain";
  std::string name;   // the reply's filename
  std::string bytes;  // the content
  int64_t cutAfter = -1;  // the connection breaks after this many bytes; -1: never
};

struct FakeItem {
  std::string id;
  uint64_t seq = 0;
  uint64_t revision = 1;
  std::string text;
  std::vector<std::string> tags;
  int64_t expiresAtMs = 0;
  int64_t size = 5;
  std::string kind;             // "text" when empty
  std::vector<FakePart> parts;  // none: one text/plain part holding `text`
  json folder;                  // the live listing of a directory reference
};

// A reply whose whole body is held in memory, as every stand-in route
// answers: "OK" for 200 and "Error" for any other status, the body's length
// declared, and, when `cutAfter` is not -1, the connection broken after
// that many body bytes.
class CannedReply : public api::Response {
 public:
  CannedReply(int status, std::string mime, std::string body, int64_t cutAfter = -1)
      : body_(std::move(body)), cutAfter_(cutAfter) {
    status_ = status;
    reason_ = status == 200 ? "OK" : "Error";
    content_length_ = static_cast<int64_t>(body_.size());
    fields_.push_back({"Content-Type", std::move(mime)});
  }
  void AddField(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

  Result<size_t> Read(char* dst, size_t n) override {
    if (cutAfter_ >= 0 && pos_ >= static_cast<size_t>(cutAfter_)) return Fail(Error::New("connection reset"));
    if (cutAfter_ >= 0) n = std::min(n, static_cast<size_t>(cutAfter_) - pos_);
    size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(dst, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::optional<std::string> Trailer(std::string_view) const override { return std::nullopt; }
  void Close() override {}

 private:
  std::string body_;
  size_t pos_ = 0;
  int64_t cutAfter_ = -1;
};

// The reply `status` carrying the JSON document `j`.
inline Result<std::unique_ptr<api::Response>> CannedJson(int status, const json& j) {
  return std::unique_ptr<api::Response>(std::make_unique<CannedReply>(status, "application/json", j.dump()));
}

class FakeService : public api::Transport, public std::enable_shared_from_this<FakeService> {
 public:
  // --- the history ---
  // Adds `n` items on top (newest first), ids "i<seq>".
  void Add(int n, std::vector<std::string> tags = {}) {
    std::lock_guard l(mu_);
    for (int i = 0; i < n; ++i) {
      FakeItem it;
      it.seq = ++seq_;
      it.id = fmt::format("i{}", it.seq);
      it.text = fmt::format("clip {}", it.seq);
      it.tags = tags;
      items_.insert(items_.begin(), it);
    }
    ++revision_;
  }
  // Adds one item on top; its id is "i<seq>" unless it has one.
  std::string AddItem(FakeItem it) {
    std::lock_guard l(mu_);
    it.seq = ++seq_;
    if (it.id.empty()) it.id = fmt::format("i{}", it.seq);
    std::string id = it.id;
    items_.insert(items_.begin(), std::move(it));
    ++revision_;
    return id;
  }
  void Remove(const std::string& id) {
    std::lock_guard l(mu_);
    std::erase_if(items_, [&](const FakeItem& i) { return i.id == id; });
    ++revision_;
  }
  void Edit(const std::string& id, const std::function<void(FakeItem&)>& fn) {
    std::lock_guard l(mu_);
    for (auto& i : items_) {
      if (i.id == id) {
        fn(i);
        ++i.revision;
      }
    }
    ++revision_;
  }
  uint64_t revision() const {
    std::lock_guard l(mu_);
    return revision_;
  }
  // A new process: a new instance id (old cursors refused), streams cut.
  void Restart() {
    std::lock_guard l(mu_);
    instance_ = fmt::format("inst-{}", ++restarts_ + 1);
    for (auto& s : streams_) s->Cut();
    streams_.clear();
  }
  void SetDown(bool down) {
    std::lock_guard l(mu_);
    down_ = down;
    if (down) {
      for (auto& s : streams_) s->Cut();
      streams_.clear();
    }
  }
  // Candidates of a catalogue field; lists above 200 are paged.
  void SetCandidates(const std::string& field, std::vector<std::string> values) {
    std::lock_guard l(mu_);
    candidates_[field] = std::move(values);
  }
  // Answers GET `target` with `body` instead of the usual reply (status,
  // sync backends, candidates, ...).
  void Answer(std::string target, json body) {
    std::lock_guard l(mu_);
    answers_[std::move(target)] = std::move(body);
  }
  // Answers requests whose "METHOD target" starts with `prefix` with what
  // `fn` returns for the request's body (status, JSON); for the routes the
  // fake does not have (submissions, one operation). `fn` runs under the
  // fake's lock: it must not call the fake.
  void Script(std::string prefix, std::function<std::pair<int, json>(const json& body)> fn) {
    std::lock_guard l(mu_);
    scripts_[std::move(prefix)] = std::move(fn);
  }
  // The annotations GET /v1/history/<id>/annotations answers.
  void Annotate(const std::string& id, json annotations) {
    std::lock_guard l(mu_);
    annotations_[id] = std::move(annotations);
  }
  // The asset GET /v1/history/<id>/annotations/<plugin>/<type>/assets/<key>
  // streams.
  void AnnotationAsset(const std::string& id, const std::string& plugin, const std::string& type,
                       const std::string& key, FakePart asset) {
    std::lock_guard l(mu_);
    assets_["/v1/history/" + id + "/annotations/" + plugin + "/" + type + "/assets/" + key] = std::move(asset);
  }
  // The operation records GET /v1/operations answers, newest first.
  void SetOperations(json ops) {
    std::lock_guard l(mu_);
    operations_ = std::move(ops);
  }
  // Search pages say some search indexes are unavailable.
  void SetIndexIncomplete(bool incomplete) {
    std::lock_guard l(mu_);
    indexIncomplete_ = incomplete;
  }
  void SetTags(std::vector<std::string> tags) {
    std::lock_guard l(mu_);
    tags_ = std::move(tags);
  }
  // Where the configuration's interface language comes from: a Window
  // points it at its view's language, so the configuration speaks the
  // language the test gave the view (read when the configuration is asked
  // for: set the view's language before its first frame). Empty, or no
  // source: "en".
  void LanguageFrom(std::function<std::string()> language) {
    std::lock_guard l(mu_);
    language_ = std::move(language);
  }
  // Refuses requests whose "METHOD target" starts with `prefix` (status, reason).
  void Refuse(std::string prefix, int status, std::string reason) {
    std::lock_guard l(mu_);
    refusals_[std::move(prefix)] = {status, std::move(reason)};
  }
  void ClearRefusals() {
    std::lock_guard l(mu_);
    refusals_.clear();
  }

  // --- latency ---
  // Holds requests whose line starts with `prefix` until Open() (or their
  // token ends).
  void Hold(std::string prefix) {
    std::lock_guard l(mu_);
    held_.insert(std::move(prefix));
  }
  // As Hold, and an ended token does not release them either (a service
  // slow to notice a closed connection).
  void HoldThroughCancel(std::string prefix) {
    std::lock_guard l(mu_);
    held_.insert(prefix);
    stubborn_.insert(std::move(prefix));
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      held_.clear();
      stubborn_.clear();
    }
    cv_.notify_all();
  }
  // Lets the requests held under `prefix` go on, now and later; the other
  // holds stay.
  void Open(const std::string& prefix) {
    {
      std::lock_guard l(mu_);
      held_.erase(prefix);
      stubborn_.erase(prefix);
    }
    cv_.notify_all();
  }
  // Lets the requests held now go on while later ones are held still (no
  // request slips through between an Open() and the next Hold()).
  void ReleaseWaiting() {
    {
      std::lock_guard l(mu_);
      ++releases_;
    }
    cv_.notify_all();
  }
  size_t Waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }

  // --- the event stream ---
  void Push(const std::vector<std::string>& kinds) {
    std::lock_guard l(mu_);
    std::string data;
    for (const auto& k : kinds) data += "data: {\"kind\":\"" + k + "\"}\n\n";
    for (auto& s : streams_) s->Feed(data);
  }
  // Ends every open stream as if the connection broke.
  void CutStreams() {
    std::lock_guard l(mu_);
    for (auto& s : streams_) s->Cut();
    streams_.clear();
  }
  size_t OpenStreams() const {
    std::lock_guard l(mu_);
    return streams_.size();
  }

  // --- what was asked ---
  std::vector<std::string> Log() const {
    std::lock_guard l(mu_);
    return log_;
  }
  // Requests whose line starts with `prefix`.
  size_t Count(const std::string& prefix) const {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const std::string& s) {
      return s.rfind(prefix, 0) == 0;
    }));
  }
  size_t CountExact(const std::string& line) const {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(log_.begin(), log_.end(), line));
  }
  // Search page requests (not counts or candidates).
  size_t Searches() const { return CountExact("POST /v1/history/search"); }
  std::vector<json> Bodies(const std::string& prefix) const {
    return BodiesWhere([&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  // The bodies of the search page requests, oldest first.
  std::vector<json> SearchBodies() const {
    return BodiesWhere([](const std::string& line) { return line == "POST /v1/history/search"; });
  }
  std::vector<json> BodiesWhere(const std::function<bool(const std::string&)>& line) const {
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (size_t i = 0; i < log_.size(); ++i) {
      if (line(log_[i])) out.push_back(bodies_[i]);
    }
    return out;
  }
  void ClearLog() {
    std::lock_guard l(mu_);
    log_.clear();
    bodies_.clear();
  }

  Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
    const std::string line = req.method + " " + req.target;
    json body = req.body ? json::parse(*req.body, nullptr, false) : json();
    {
      // Declared before the lock so that it is dropped after the lock is
      // released: its callback takes the lock.
      runtime::Context::Registration reg;
      std::unique_lock l(mu_);
      log_.push_back(line);
      bodies_.push_back(body);
      auto matches = [&](const std::set<std::string>& prefixes) {
        for (const auto& p : prefixes) {
          if (line.rfind(p, 0) == 0) return true;
        }
        return false;
      };
      auto isHeld = [&] { return matches(held_); };
      if (isHeld()) {
        l.unlock();
        reg = ctx.OnDone([this] {
          std::lock_guard g(mu_);
          cv_.notify_all();
        });
        l.lock();
        ++waiting_;
        const uint64_t entered = releases_;
        cv_.wait(l, [&] { return !isHeld() || releases_ != entered || (ctx.Done() && !matches(stubborn_)); });
        --waiting_;
      }
      if (ctx.Done()) return Fail(*ctx.Err());
      if (down_) return Fail(Error::Of(api::kDialFailed));
      for (const auto& [prefix, r] : refusals_) {
        if (line.rfind(prefix, 0) == 0) {
          return reply(r.first, json{{"error", "refused"}, {"reason", r.second}});
        }
      }
      for (const auto& [prefix, fn] : scripts_) {
        if (line.rfind(prefix, 0) == 0) {
          auto [status, j] = fn(body);
          return reply(status, j);
        }
      }
      if (line == "GET /v1/events") {
        auto s = std::make_shared<Stream>();
        streams_.push_back(s);
        auto r = std::make_unique<StreamResponse>(s, ctx);
        return std::unique_ptr<api::Response>(std::move(r));
      }
      return route(req.method, req.target, body);
    }
  }

 private:
  // An event stream's bytes, fed by the test.
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
    bool cut = false;
    void Feed(const std::string& d) {
      {
        std::lock_guard l(mu);
        data += d;
      }
      cv.notify_all();
    }
    void Cut() {
      {
        std::lock_guard l(mu);
        cut = true;
      }
      cv.notify_all();
    }
  };
  class StreamResponse : public api::Response {
   public:
    StreamResponse(std::shared_ptr<Stream> s, runtime::Context ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {
      status_ = 200;
      reason_ = "OK";
      reg_ = ctx_.OnDone([s = s_] { s->Cut(); });
    }
    Result<size_t> Read(char* dst, size_t n) override {
      std::unique_lock l(s_->mu);
      s_->cv.wait(l, [&] { return !s_->data.empty() || s_->cut || closed_; });
      if (!s_->data.empty()) {
        size_t k = std::min(n, s_->data.size());
        std::memcpy(dst, s_->data.data(), k);
        s_->data.erase(0, k);
        return k;
      }
      if (ctx_.Done()) return Fail(*ctx_.Err());
      return Fail(Error::Of(kStreamCut));
    }
    std::optional<std::string> Trailer(std::string_view) const override { return std::nullopt; }
    void Close() override {
      std::lock_guard l(s_->mu);
      closed_ = true;
    }
    void Interrupt() override { s_->Cut(); }

   private:
    static constexpr ErrorKind kStreamCut{"connection reset"};
    std::shared_ptr<Stream> s_;
    runtime::Context ctx_;
    runtime::Context::Registration reg_;
    bool closed_ = false;
  };

  static Result<std::unique_ptr<api::Response>> reply(int status, const json& j) { return CannedJson(status, j); }

  // A part's content, named for a download when the part has a name.
  static Result<std::unique_ptr<api::Response>> partReply(const FakePart& p) {
    auto r = std::make_unique<CannedReply>(200, p.mime, p.bytes, p.cutAfter);
    if (!p.name.empty()) r->AddField("Content-Disposition", "attachment; filename=\"" + p.name + "\"");
    return std::unique_ptr<api::Response>(std::move(r));
  }

  static std::vector<FakePart> partsOf(const FakeItem& i) {
    if (!i.parts.empty()) return i.parts;
    FakePart p;
    p.bytes = i.text;
    return {p};
  }

  json itemJson(const FakeItem& i) const {
    if (!i.parts.empty()) {
      json parts = json::array();
      int64_t total = 0;
      for (const auto& p : i.parts) {
        parts.push_back(json{{"available", true}, {"kind", p.kind}, {"mime", p.mime},
                             {"size", static_cast<int64_t>(p.bytes.size())}});
        total += static_cast<int64_t>(p.bytes.size());
      }
      return json{{"id", i.id},
                  {"revision", i.revision},
                  {"kind", i.kind.empty() ? "text" : i.kind},
                  {"origin", "local_system"},
                  {"created_at_ms", 1'700'000'000'000 + static_cast<int64_t>(i.seq)},
                  {"expires_at_ms", i.expiresAtMs},
                  {"tags", i.tags},
                  {"parts", parts},
                  {"total_bytes", total}};
    }
    return json{{"id", i.id},
                {"revision", i.revision},
                {"kind", i.kind.empty() ? "text" : i.kind},
                {"origin", "local_system"},
                {"created_at_ms", 1'700'000'000'000 + static_cast<int64_t>(i.seq)},
                {"expires_at_ms", i.expiresAtMs},
                {"tags", i.tags},
                {"parts", json::array({json{{"available", true}, {"kind", "text"}, {"mime", "text/plain"}, {"size", i.size}}})},
                {"total_bytes", i.size}};
  }

  // Items the query selects (text terms as substrings, every tag present).
  std::vector<const FakeItem*> matching(const json& q) const { return matching(q, items_.begin()); }
  // From `from` on, stopping after `max` matches (a page and its look-ahead
  // never need more; counts use the whole list).
  std::vector<const FakeItem*> matching(const json& q, std::vector<FakeItem>::const_iterator from,
                                        size_t max = SIZE_MAX) const {
    std::vector<const FakeItem*> out;
    for (auto it = from; it != items_.end() && out.size() < max; ++it) {
      const FakeItem& i = *it;
      bool ok = true;
      if (q.is_object() && q.contains("text_terms")) {
        for (const auto& t : q["text_terms"]) ok = ok && i.text.find(t.get<std::string>()) != std::string::npos;
      }
      if (q.is_object() && q.contains("tags")) {
        for (const auto& t : q["tags"]) {
          ok = ok && std::find(i.tags.begin(), i.tags.end(), t.get<std::string>()) != i.tags.end();
        }
      }
      if (ok) out.push_back(&i);
    }
    return out;
  }

  Result<std::unique_ptr<api::Response>> route(const std::string& method, const std::string& target, const json& body) {
    if (auto a = answers_.find(target); method == "GET" && a != answers_.end()) return reply(200, a->second);
    if (target == "/v1/status") {
      return reply(200, json{{"id", instance_}, {"name", "fake"}, {"peers", json::array()}, {"pending", json::array()}});
    }
    if (method == "GET" && target.rfind("/v1/history?", 0) == 0) {
      // Newest first, `limit` a page (the window's revision probe asks for
      // one), a page after the cursor's seq; the query's filters are not read.
      auto param = [&](std::string_view name) -> std::string {
        const std::string key = std::string(name) + "=";
        for (size_t p = target.find('?'); p != std::string::npos; p = target.find('&', p)) {
          ++p;
          if (target.compare(p, key.size(), key) == 0) {
            const size_t e = target.find('&', p);
            return target.substr(p + key.size(), e == std::string::npos ? std::string::npos : e - p - key.size());
          }
        }
        return "";
      };
      const std::string limitText = param("limit"), cursor = param("cursor");
      const size_t limit = limitText.empty() ? 50 : std::stoul(limitText);
      const uint64_t after = cursor.empty() ? UINT64_MAX : std::stoull(cursor);
      json page{{"items", json::array()}, {"revision", revision_}};
      uint64_t last = 0;
      for (const FakeItem& i : items_) {
        if (i.seq >= after) continue;
        if (page["items"].size() == limit) {
          page["next_cursor"] = std::to_string(last);
          break;
        }
        page["items"].push_back(itemJson(i));
        last = i.seq;
      }
      return reply(200, page);
    }
    if (target == "/v1/history/search") {
      const json q = body.value("query", json::object());
      int limit = body.value("limit", 50);
      uint64_t upper = seq_, after = UINT64_MAX;
      if (body.contains("cursor")) {
        // "inst|upper|after|query"
        std::string c = body["cursor"].get<std::string>();
        auto p1 = c.find('|'), p2 = c.find('|', p1 + 1), p3 = c.find('|', p2 + 1);
        if (c.substr(0, p1) != instance_) {
          return reply(410, json{{"error", "search cursor belongs to another instance"}, {"reason", "resource_expired"}});
        }
        upper = std::stoull(c.substr(p1 + 1, p2 - p1 - 1));
        after = std::stoull(c.substr(p2 + 1, p3 - p2 - 1));
      }
      json hits = json::array();
      std::string next;
      // Items are newest first (descending seq): start at the cursor's
      // position instead of scanning from the top, as the service's keyset
      // cursors do.
      auto from = std::partition_point(items_.begin(), items_.end(),
                                       [&](const FakeItem& i) { return i.seq >= after || i.seq > upper; });
      for (const FakeItem* i : matching(q, from, static_cast<size_t>(limit) + 1)) {
        if (i->seq > upper || i->seq >= after) continue;
        if (static_cast<int>(hits.size()) == limit) {
          const auto& lastID = hits.back()["item"]["id"].get<std::string>();
          next = instance_ + fmt::format("|{}", upper) + "|" + lastID.substr(1) + "|" + q.dump();
          break;
        }
        hits.push_back(json{{"item", itemJson(*i)}, {"preview", json{{"text", i->text}, {"highlights", json::array()}}}});
      }
      json page{{"hits", hits}, {"history_revision", std::to_string(revision_)}, {"evaluated_at_ms", 1}};
      if (!next.empty()) page["next_cursor"] = next;
      if (indexIncomplete_) page["index_incomplete"] = true;
      return reply(200, page);
    }
    if (target == "/v1/history/search/candidates") {
      std::string field = body.value("field", ""), prefix = body.value("prefix", "");
      int limit = body.value("limit", 50);
      json cands = json::array();
      bool more = false;
      for (const auto& v : candidates_[field]) {
        if (v.rfind(prefix, 0) != 0) continue;
        if (static_cast<int>(cands.size()) == limit) {
          more = true;
          break;
        }
        cands.push_back(json{{"value", v}, {"label", v}});
      }
      json page{{"candidates", cands}, {"history_revision", std::to_string(revision_)}, {"evaluated_at_ms", 1}};
      if (more) page["next_cursor"] = "more";
      return reply(200, page);
    }
    if (target == "/v1/history/search/counts") {
      json counts = json::array();
      for (const auto& q : body.value("queries", json::array())) counts.push_back(matching(q).size());
      return reply(200, json{{"counts", counts}, {"history_revision", std::to_string(revision_)}, {"evaluated_at_ms", 1}});
    }
    if (target == "/v1/history/tags") return reply(200, json(tags_));
    if (method == "GET" && target.rfind("/v1/history/", 0) == 0 && target.find("/content?part=") != std::string::npos) {
      const size_t at = target.find("/content?part=");
      const std::string id = target.substr(std::strlen("/v1/history/"), at - std::strlen("/v1/history/"));
      const size_t part = std::stoul(target.substr(at + std::strlen("/content?part=")));
      for (const auto& i : items_) {
        if (i.id != id) continue;
        auto parts = partsOf(i);
        if (part >= parts.size()) break;
        return partReply(parts[part]);
      }
      return reply(404, json{{"error", "history content not found"}, {"reason", "not_found"}});
    }
    if (method == "GET" && target.rfind("/v1/history/", 0) == 0 && target.find("/assets/") != std::string::npos) {
      auto a = assets_.find(target);
      if (a == assets_.end()) return reply(404, json{{"error", "annotation asset not found"}, {"reason", "not_found"}});
      return partReply(a->second);
    }
    if (method == "GET" && target.rfind("/v1/history/", 0) == 0 && target.ends_with("/annotations")) {
      const std::string id = target.substr(std::strlen("/v1/history/"), target.size() - std::strlen("/v1/history/") -
                                                                            std::strlen("/annotations"));
      auto a = annotations_.find(id);
      return reply(200, a == annotations_.end() ? json::array() : a->second);
    }
    if (method == "GET" && target.rfind("/v1/history/", 0) == 0 && target.ends_with("/folder")) {
      const std::string id = target.substr(std::strlen("/v1/history/"), target.size() - std::strlen("/v1/history/") -
                                                                            std::strlen("/folder"));
      for (const auto& i : items_) {
        if (i.id == id) return reply(200, i.folder.is_null() ? json{{"entries", json::array()}} : i.folder);
      }
      return reply(404, json{{"error", "history item not found"}, {"reason", "not_found"}});
    }
    if (method == "GET" && target.rfind("/v1/history/", 0) == 0) {
      std::string id = target.substr(std::strlen("/v1/history/"));
      for (const auto& i : items_) {
        if (i.id == id) return reply(200, itemJson(i));
      }
      return reply(404, json{{"error", "history item not found"}, {"reason", "not_found"}});
    }
    if (target == "/v1/config") {
      std::string language = language_ ? language_() : std::string();
      if (language.empty()) language = "en";
      return reply(200, json{{"revision", "3"}, {"config", json{{"desktop", json{{"language", language}}}}}});
    }
    if (method == "GET" && target == "/v1/operations") return reply(200, operations_);
    if (method == "POST" && target.starts_with("/v1/operations/") && target.ends_with("/discard")) {
      return reply(200, json::object());
    }
    if (target == "/v1/actions") return reply(200, json{{"actions", json::array()}});
    if (target == "/v1/plugins" || target == "/v1/sync-backends" || target == "/v1/candidates") {
      return reply(200, json::array());
    }
    return reply(404, json{{"error", "no route " + target}, {"reason", "not_found"}});
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeItem> items_;
  uint64_t seq_ = 0;
  uint64_t revision_ = 1;
  std::string instance_ = "inst-1";
  int restarts_ = 0;
  bool down_ = false;
  bool indexIncomplete_ = false;
  std::map<std::string, std::vector<std::string>> candidates_;
  std::vector<std::string> tags_{"work"};
  json operations_ = json::array();
  std::map<std::string, json> annotations_;
  std::map<std::string, FakePart> assets_;
  std::map<std::string, std::pair<int, std::string>> refusals_;
  std::map<std::string, json> answers_;
  std::function<std::string()> language_;
  std::map<std::string, std::function<std::pair<int, json>(const json&)>> scripts_;
  std::set<std::string> held_, stubborn_;
  size_t waiting_ = 0;
  uint64_t releases_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::string> log_;
  std::vector<json> bodies_;
};

// Counts redraw requests from any thread.
class CountingRedraw : public RedrawService {
 public:
  void Invalidate() override { n_.fetch_add(1); }
  int count() const { return n_.load(); }

 private:
  std::atomic<int> n_{0};
};

// A window: the fake service behind a real client, a fake clock, the mirror
// and its view state, and a redraw counter bound as the window's loop.
struct Window {
  explicit Window(bool startTasks = true) : service(std::make_shared<FakeService>()), client("/nonexistent.sock") {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
    service->LanguageFrom([this] { return view.language; });
    view.live = &live;
    if (startTasks) live.start(runtime::Context::BackgroundWithClock(clock), &client, clock);
    live.bindWake(redraw);
  }
  ~Window() {
    live.close();
    service->LanguageFrom(nullptr);  // the view goes before the fake may
  }

  // Runs frames (polls) until `pred` holds; a bound against a hung test only.
  bool FramesUntil(const std::function<bool()>& pred) {
    return base::testing::WaitUntil(
        [&] {
          pollMirror(live, view);
          return pred();
        },
        10s);
  }
  // Frames until a frame starts no task and finds nothing queued: every
  // load, catalogue and count task started by the frames has been applied.
  void Settle() {
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(base::testing::WaitUntil([&] { return live.runningTasks() == 0; }, 10s));
      if (live.core->results.size() == 0 && round > 0 && !live.history.loading) {
        pollMirror(live, view);
        if (live.runningTasks() == 0 && live.core->results.size() == 0) return;
      } else {
        pollMirror(live, view);
      }
    }
    FAIL() << "the window never settled";
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : view.entries) out.push_back(e.id);
    return out;
  }

  runtime::FakeClock clock;
  std::shared_ptr<FakeService> service;
  api::Client client;
  liveState live;
  viewState view;
  std::shared_ptr<CountingRedraw> redraw = std::make_shared<CountingRedraw>();
};

}  // namespace kivo::desktopui::testing
