/*
 * Joins the plain text of the selected history items into one new item and hands its id to the
 * paste controller. liveMergeAndApply copies the selection on the UI thread and spawns a task;
 * there fetchAndSubmitMergedText settles an unconfirmed earlier request, reads the parts, submits
 * the joined text and returns a mergeOutcome. A continuation pushed to mergeDone brings that
 * outcome back to the panel, which stores the request id and the committed id before
 * startMergedApply runs. mergeGen ties the steps together: an outcome or completion from an older
 * generation changes nothing in the panel.
 */
#include "app/desktop/internal/desktopui/mirror/live_quick_merge.h"

#include <cctype>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/localapi/media_type.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

// One budget for the whole attempt: the lookup, the reads and the submission share the context
// made from it.
constexpr runtime::Duration kMergeTimeout = 15s;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for a negative char, hence the casts; a byte of UTF-8 text may be one.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool endedContext(const Error& e) { return e.Is(runtime::kDeadlineExceeded) || e.Is(runtime::kCanceled); }

// A read failure of one selected item: an ended context as it is, anything
// else as unavailable content ("history item content unavailable: <cause>").
Error unavailable(const runtime::Context& ctx, const Error& e) {
  // Kept as it is so that qpMergeFailureMessage can still tell a deadline and show the timeout
  // text.
  if (endedContext(e)) return e;
  // A read cut by the end of the token reports the end, not the cut.
  if (auto ended = ctx.Err()) return *ended;
  return Error::New(fmt::format("{}: {}", kMergeContentUnavailable.text, e.Text()))
      .WithCause(Error::Of(kMergeContentUnavailable).WithCause(e));
}

// Empty when the raw answer is no object or its history_id is missing or no string; callers take
// that as no known item.
std::string historyIDOf(const api::SubmissionResult& r) {
  if (!r.raw.is_object()) return {};
  auto it = r.raw.find("history_id");
  return it != r.raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

mergeOutcome failed(std::string requestID, bool unconfirmed, Error e) {
  mergeOutcome o;
  o.requestID = std::move(requestID);
  o.unconfirmed = unconfirmed;
  o.error = std::move(e);
  return o;
}

}  // namespace

// Parameters don't count: "text/plain; charset=utf-8" matches by its type alone. A value that
// doesn't parse must equal text/plain once trimmed.
bool qpIsPlainTextMIME(std::string_view mime) {
  if (mime.empty()) return false;
  if (auto m = api::ParseMediaType(mime)) return equalsIgnoringCase(m->type, "text/plain");
  size_t b = mime.find_first_not_of(" \t\r\n"), e = mime.find_last_not_of(" \t\r\n");
  // Nothing but blanks: substr would throw with b at npos.
  if (b == std::string_view::npos) return false;
  return equalsIgnoringCase(mime.substr(b, e - b + 1), "text/plain");
}

std::string qpMergeRequestID() { return "qp-merge-" + encoding::HexEncode(cryptoutil::RandomBytes(8)); }

bool isUnconfirmedSubmitError(const Error& e) {
  if (e.Is(runtime::kDeadlineExceeded)) return true;
  // Asked before AsRefusal: a timeout may come as an answer too, yet it leaves open whether the
  // item was committed.
  if (api::ReasonOf(e) == "timeout") return true;
  // No answer of the service at all: the request may have reached it.
  return !api::AsRefusal(e).has_value();
}

std::string qpMergeFailureMessage(const Error& e) {
  if (e.Is(kMergeTooLarge)) return "合并内容超过 16 MiB 上限。";
  if (e.Is(kMergeNoPlainText)) return "所选条目缺少纯文本表示，无法合并。";
  if (e.Is(kMergeContentUnavailable)) return "部分已选条目内容不可用，无法合并。";
  if (e.Is(runtime::kDeadlineExceeded)) return "合并操作超时，请重试。";
  return "合并粘贴失败，请重试。";
}

// Gives the index of the first plain-text part, the number HistoryContent is called with. A record
// without parts counts as missing and is fetched.
Result<int> resolvePlainTextPart(const runtime::Context& ctx, api::Client& client, const std::string& id,
                                 const mergeItems& items) {
  // Declared out here because item points to it after the branch has ended.
  api::HistoryItem fetched;
  const api::HistoryItem* item = nullptr;
  if (auto it = items.find(id); it != items.end() && !it->second.parts.empty()) {
    item = &it->second;
  } else {
    auto got = client.GetHistory(ctx, id);
    if (!got) return Fail(unavailable(ctx, got.error()));
    fetched = std::move(*got);
    item = &fetched;
  }
  for (size_t i = 0; i < item->parts.size(); ++i) {
    if (qpIsPlainTextMIME(item->parts[i].mime)) return static_cast<int>(i);
  }
  return Fail(kMergeNoPlainText);
}

Result<std::string> readMergedTextParts(const runtime::Context& ctx, api::Client& client,
                                        const std::vector<std::string>& ids, const mergeItems& items,
                                        std::string_view separator) {
  // Checked before anything is read: a selection whose separators alone
  // exceed the limit never costs a read.
  const uint64_t separatorBytes = ids.size() > 1 ? (ids.size() - 1) * static_cast<uint64_t>(separator.size()) : 0;
  if (separatorBytes > kMergeLimit) return Fail(kMergeTooLarge);
  std::vector<std::string> texts;
  uint64_t read = 0;
  for (const auto& id : ids) {
    if (auto ended = ctx.Err()) return Fail(*ended);
    auto part = resolvePlainTextPart(ctx, client, id, items);
    if (!part) return Fail(part.error());
    auto content = client.HistoryContent(ctx, id, *part);
    if (!content) return Fail(unavailable(ctx, content.error()));
    if (!content->mime.empty() && !qpIsPlainTextMIME(content->mime)) {
      content->body->Close();
      return Fail(kMergeNoPlainText);
    }
    // One byte past what may still fit tells "too large" from "exactly full"
    // without reading the rest of a large part.
    const uint64_t budget = kMergeLimit + 1 - separatorBytes - read;
    // With two items, a one-byte separator and 10 MiB read, the budget is 16777217 - 1 - 10485760
    // = 6291456, one more than the 6291455 bytes that fit. It never falls below 1, because the
    // check after each read returns first.
    auto text = content->body->ReadPrefix(static_cast<size_t>(budget));
    content->body->Close();
    if (!text) return Fail(unavailable(ctx, text.error()));
    read += text->size();
    // No underflow: separatorBytes was held to kMergeLimit before the loop.
    if (read > kMergeLimit - separatorBytes) return Fail(kMergeTooLarge);
    texts.push_back(std::move(*text));
  }
  std::string out;
  out.reserve(static_cast<size_t>(read + separatorBytes));
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

mergeOutcome resolveUnconfirmedMerge(const runtime::Context& ctx, api::Client& client, const std::string& requestID) {
  mergeOutcome o;
  o.requestID = requestID;
  auto got = client.Submission(ctx, requestID);
  if (!got) {
    auto refusal = api::AsRefusal(got.error());
    // The service never saw it: the same request id may be sent.
    if (api::ReasonOf(got.error()) == "not_found" || (refusal && refusal->status == 404)) return o;
    // Still unconfirmed, so the next attempt looks the id up again instead of sending.
    return failed(requestID, true, got.error());
  }
  if (got->phase == "failed") {
    // The old id now stands for a failed submission, so the text goes out under a new one.
    o.requestID = qpMergeRequestID();
    return o;
  }
  // Any other phase, or a commit without an id, leaves historyID empty, and the caller sends under
  // the same request id.
  if (got->phase == "committed") o.historyID = historyIDOf(*got);
  return o;
}

mergeOutcome fetchAndSubmitMergedText(const runtime::Context& ctx, api::Client& client, std::string requestID,
                                      bool unconfirmed, const std::vector<std::string>& ids, const mergeItems& items,
                                      std::string_view separator) {
  if (unconfirmed && !requestID.empty()) {
    mergeOutcome r = resolveUnconfirmedMerge(ctx, client, requestID);
    if (r.error || !r.historyID.empty()) return r;
    requestID = r.requestID;
  }
  if (requestID.empty()) requestID = qpMergeRequestID();
  auto text = readMergedTextParts(ctx, client, ids, items, separator);
  if (!text) return failed(requestID, false, text.error());
  if (auto ended = ctx.Err()) return failed(requestID, false, *ended);
  api::SubmitInput in;
  in.request_id = requestID;
  in.local_only = true;
  in.suppress_cue = true;
  in.snapshot = api::PlainTextSnapshot(*text);
  text->clear();
  auto got = client.Submit(ctx, in);
  if (!got) {
    auto ended = ctx.Err();
    if (ended && ended->Is(runtime::kCanceled)) return failed(requestID, false, got.error());
    if (isUnconfirmedSubmitError(got.error())) return failed(requestID, true, got.error());
    // A refusal: nothing was committed, and the next attempt gets a new id.
    return failed("", false, got.error());
  }
  // The empty request id makes liveMergeAndApply draw a new one next time, since this one has been
  // answered with a failure.
  if (got->error) return failed("", false, *got->error);
  if (got->phase == "failed") return failed("", false, Error::Of(kMergeCommitFailed));
  if (std::string id = historyIDOf(*got); !id.empty()) {
    mergeOutcome o;
    o.historyID = std::move(id);
    o.requestID = std::move(requestID);
    return o;
  }
  // Neither an error nor an id: the next attempt asks by request id before it sends anything.
  return failed(requestID, true, Error::Of(kMergeEmptyHistoryID));
}

// --- on the panel's UI thread ---

void quickPanelState::liveMergeAndApply(bool paste, bool keepOpen) {
  if (!live || mergeBusy) return;
  liveState* s = live->mirror();
  if (!s || !s->core || s->busy) return;
  Controller* c = live->system;
  if (!c || c->Busy() || (paste && !c->CanPaste())) return;
  const std::vector<std::string> ids = multiIDs;
  if (ids.size() < 2) return;
  // The request id, the unconfirmed mark and the committed id belong to one key; carrying them
  // over would look up or apply the previous selection's item.
  if (std::string key = mergeSelectionKey(); key != mergeReqKey) {
    mergeReqKey = std::move(key);
    mergeReqID = qpMergeRequestID();
    mergeReqUnconfirmed = false;
    mergeCommittedID.clear();
  }
  if (mergeReqID.empty()) mergeReqID = qpMergeRequestID();
  if (!mergeCommittedID.empty()) {
    // Committed already for this selection: paste it, never submit again.
    pasteFailure.clear();
    startMergedApply(mergeCommittedID, paste, keepOpen, mergeGen);
    return;
  }
  auto items = std::make_shared<mergeItems>();
  // Copies what the panel has loaded; ids not in it are fetched by the task in
  // resolvePlainTextPart.
  for (const auto& id : ids) {
    if (auto it = s->history.items.find(id); it != s->history.items.end()) (*items)[id] = it->second;
  }
  // Until the panel's separator table is built, an empty table joins with
  // line feeds.
  std::string separator = "\n";
  if (!mergeSeparators.empty()) {
    separator = mergeSeparators.front().value;
    for (const auto& sep : mergeSeparators) {
      if (sep.id == mergeSepID) separator = sep.value;
    }
  }
  auto [mctx, mcancel] = runtime::Context::WithCancel(s->core->ctx);
  mergeCancel = mcancel;
  mergeBusy = true;
  mergeSince = now != runtime::TimePoint{} ? now : s->now();
  pasteFailure.clear();
  update();
  std::shared_ptr<LiveCore> core = s->core;
  auto done = live->mergeDone;
  const uint64_t generation = mergeGen;
  // The task gets copies and shared handles, not the panel, which can change or go away while it
  // runs.
  s->spawn([core, done, mctx = mctx, mcancel = mcancel, requestID = mergeReqID, unconfirmed = mergeReqUnconfirmed, ids,
            items, separator, generation, paste, keepOpen] {
    // A child of mctx: a timeout ends tctx alone, so its error still reaches the panel, while a
    // stop ends mctx and the outcome is dropped.
    auto [tctx, tcancel] = runtime::Context::WithTimeout(mctx, kMergeTimeout, &core->clock);
    mergeOutcome out = fetchAndSubmitMergedText(tctx, *core->client, requestID, unconfirmed, ids, *items, separator);
    tcancel();
    if (!done || mctx.Done()) {
      mcancel();
      return;
    }
    quickContinuation cont = [out = std::move(out), mctx, mcancel, generation, paste, keepOpen](quickPanelState& p) {
      // Thrown away once the selection, the separator or the visibility
      // changed, or the merge was stopped.
      if (p.mergeGen != generation || !p.visible || mctx.Done()) {
        mcancel();
        return;
      }
      p.mergeCancel = nullptr;
      p.mergeBusy = false;
      p.mergeSince = {};
      p.mergeReqID = out.requestID;
      p.mergeReqUnconfirmed = out.unconfirmed;
      if (out.error) {
        p.pasteFailure = qpMergeFailureMessage(*out.error);
        p.update();
      } else {
        // Stored before the apply, so that a start that fails can be tried again without a second
        // commit.
        p.mergeCommittedID = out.historyID;
        p.startMergedApply(out.historyID, paste, keepOpen, generation);
      }
      mcancel();
    };
    // After a failed push the continuation will not run, so the context is released here.
    if (!done->Push(mctx, std::move(cont))) {
      mcancel();
      return;
    }
    core->wake->Wake();
  });
}

void quickPanelState::startMergedApply(const std::string& historyID, bool paste, bool keepOpen, uint64_t generation) {
  if (!live || !live->system || !visible || generation != mergeGen) return;
  Controller& c = *live->system;
  std::weak_ptr<const int> token = alive;
  quickPanelState* self = this;
  auto started = c.start(historyID, false, paste, keepOpen, true, [token, self, keepOpen, generation](bool ok) {
    // The token is tested first, as self must not be read once the panel is gone. A failed
    // completion, or one with keepOpen, leaves the selection for another apply.
    if (token.expired() || !ok || keepOpen || generation != self->mergeGen) return;
    self->invalidateMerge();
    self->multiMode = false;
    self->listBrowsing = false;
    self->multiIDs.clear();
    self->multiEntries.clear();
    self->pasteFailure.clear();
    self->update();
  });
  if (!started) {
    // No failure is shown for text already sent or copied, even though start refused.
    pasteFailure = c.Sent() || c.Message() == "已复制" ? std::string() : c.Message();
  } else {
    menu.clear();
  }
  update();
}

}  // namespace kivo::desktopui
