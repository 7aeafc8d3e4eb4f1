// Received content, plug-in actions and the system clipboard: the node's
// operations over the engine and the desktop clipboard bridge.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/reply.h"
#include "engine/errors.h"
#include "engine/state.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/clipboard_failure.h"
#include "internal/localapi/errors.h"
#include "internal/textutil/quote.h"

namespace kivo::host {
namespace {

// Builds an error with a fixed text, so the code alone tells the cases apart. Callers and tests
// get at that code through FindCoded.
Error AdapterFailed(std::string_view code) { return engine::NewErr(code, "desktop adapter request failed"); }

// The match is exact and case-sensitive. A type outside this list, such as image/bmp, is not
// summarised as an image and can only show up by its format name.
bool IsImage(std::string_view format) {
  static constexpr std::string_view kTypes[] = {"image/png",  "image/tiff", "image/jpeg", "image/gif",
                                                "image/heic", "image/heif", "image/webp"};
  for (auto t : kTypes)
    if (format == t) return true;
  return false;
}

// The first `n` UTF-8 characters of s, and whether anything was left out.
std::pair<std::string_view, bool> Prefix(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut below can
    // only fall where a character begins.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The test comes before the count, so a string of exactly n characters runs to the end and is
    // reported whole. Only the start of character n + 1 triggers the cut.
    if (chars == n) return {s.substr(0, i), true};
    ++chars;
  }
  return {s, false};
}

// The lease is released with a fresh context when the reader goes, so a
// client that hangs up never leaves content held.
class ReleasingReader final : public engine::PartByteReader {
 public:
  ReleasingReader(engine::Engine& e, std::string lease, std::unique_ptr<engine::PartByteReader> inner)
      : e_(e), lease_(std::move(lease)), inner_(std::move(inner)) {}
  ~ReleasingReader() override {
    // The inner reader goes first, while its lease is still held. Left to the member destructors,
    // it would outlive the release on the next line.
    inner_.reset();
    (void)e_.ReleaseContent(runtime::Context::Background(), lease_);
  }
  Result<size_t> Read(std::span<uint8_t> out) override { return inner_->Read(out); }

 private:
  // A plain reference: the engine must outlive each reader handed out, because the destructor
  // calls into it.
  engine::Engine& e_;
  std::string lease_;
  std::unique_ptr<engine::PartByteReader> inner_;
};

}  // namespace

// One line about a clipboard snapshot: what the local API shows as its
// summary (the user's own clipboard on the user's own socket, so text is
// shown, quoted and cut at 40 characters).
std::string ClipboardSummary(const clip::Snapshot& s) {
  // Files win over parts: a snapshot holding both is described by its files alone.
  if (s.files.size() == 1) return "file " + s.files[0].name;
  if (s.files.size() > 1) return fmt::format("{} files", s.files.size());
  // All parts are searched for an image before any text is considered, so an image wins even when
  // a text part stands ahead of it.
  for (const auto& p : s.parts) {
    if (IsImage(p.format)) {
      // A part without a path carries its bytes in data, so they are counted there. With a path,
      // the size field is used instead, whatever data holds.
      const int64_t size = p.path.empty() ? static_cast<int64_t>(p.data.size()) : p.size;
      return fmt::format("image ({} bytes)", size);
    }
  }
  for (const auto& p : s.parts) {
    if (p.format != "text/plain") continue;
    std::string_view text(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    auto [head, cut] = Prefix(text, 40);
    // The ellipsis goes outside the closing quote, so it can't be mistaken for part of the copied
    // text.
    return "text " + textutil::Quote(head) + (cut ? "…" : "");
  }
  if (!s.parts.empty()) return s.parts[0].format;
  return "empty";
}

Result<std::vector<engine::ReceivedContent>> Node::ReceivedEntries(const runtime::Context& ctx) {
  return dir_->ListReceived(ctx);
}

// Finds the receipt, checks the index, then takes a lease on the content and opens the part under
// it. On success the returned reader owns that lease; on each failure after the lease is taken it
// is given back here.
Result<Node::ContentPart> Node::OpenReceivedPart(const runtime::Context& ctx, const std::string& receipt_id,
                                                int index) {
  auto list = dir_->ListReceived(ctx);
  if (!list) return Fail(list.error());
  const engine::ReceivedContent* entry = nullptr;
  // entry points into *list, so list has to stay alive until the part's fields are copied further
  // down.
  for (const auto& r : *list)
    if (r.receipt_id == receipt_id) entry = &r;
  if (entry == nullptr) return Fail(api::MakeRefusal("receipt expired or absent", "not_found", 404));
  // Checked before anything is retained, so a bad index costs no lease. With two parts, 0 and 1
  // pass while 2 and -1 are refused.
  if (index < 0 || static_cast<size_t>(index) >= entry->content.parts.size()) {
    return Fail(api::MakeRefusal("no such part", "not_found", 404));
  }
  auto handle = e_->RetainContent(ctx, entry->content.id);
  if (!handle) return Fail(handle.error());
  auto reader = e_->ReadContent(ctx, handle->lease_id, static_cast<size_t>(index));
  // No ReleasingReader exists yet at this point, so the lease must be released by hand. The
  // background context lets that happen even if the caller's context has ended.
  if (!reader) {
    (void)e_->ReleaseContent(runtime::Context::Background(), handle->lease_id);
    return Fail(reader.error());
  }
  const auto& part = entry->content.parts[static_cast<size_t>(index)];
  ContentPart out;
  out.mime = part.mime;
  out.name = part.name;
  out.size = part.size;
  // From here the lease belongs to the reader and is released when the reader is destroyed.
  out.reader = std::make_unique<ReleasingReader>(*e_, handle->lease_id, std::move(*reader));
  return out;
}

Result<std::vector<api::Action>> Node::Actions(const runtime::Context& ctx) {
  auto list = e_->ListActions(ctx);
  if (!list) return Fail(server::ApiErr(list.error()));
  std::vector<api::Action> out;
  // The fields are passed by position, so their order must stay in step with api::Action.
  for (const auto& a : *list) out.push_back({a.key, a.plugin_id, a.title, a.icon, a.accepts, a.placements, a.post_actions});
  return out;
}

// Maps the ability word to an error code. A word that is not recognised ends up as unavailable, so
// a new ability value is refused until it is handled here.
kivo::Status CheckApplyAbility(std::string_view apply) {
  if (apply == engine::kAbilityAvailable) return Ok();
  if (apply == engine::kAbilityUnsupported) return Fail(AdapterFailed(engine::kUnsupported));
  if (apply == engine::kAbilityPermissionRequired) return Fail(AdapterFailed(engine::kPermissionDenied));
  return Fail(AdapterFailed(engine::kUnavailable));
}

kivo::Status Node::checkActionApply(const runtime::Context& ctx) {
  auto caps = e_->GetCapabilities(ctx);
  if (!caps) return Fail(caps.error());
  // The host's own ability, not the effective one.
  return CheckApplyAbility(caps->host.apply);
}

// One part of exactly text/plain is enough; other text types such as text/html do not count.
kivo::Status Node::checkPlainTextHistory(const runtime::Context& ctx, const std::string& history_id) {
  auto item = e_->GetItem(ctx, history_id);
  if (!item) return Fail(item.error());
  for (const auto& p : item->parts)
    if (p.mime == "text/plain") return Ok();
  return Fail(api::MakeRefusal("history item has no plain-text representation", "plain", 400));
}

Result<Node::ActionRun> Node::ExecuteActionRun(const runtime::Context& ctx, const std::string& history_id,
                                            const std::string& key, const api::ActionInput& in) {
  ActionRun out;
  // Quick-open keys are answered by the node itself. The branch returns before the request is
  // built, so the apply flag, request id and cancel setting in the input play no part.
  if (key.starts_with("host.open/")) {
    auto r = executeHostQuickOpen(ctx, history_id, key);
    if (!r) return Fail(r.error());
    out.quick_open = std::move(*r);
    return out;
  }
  engine::RunActionRequest req;
  req.cancel_on_context = in.cancel_on_context;
  req.request_id = in.request_id.empty() ? cryptoutil::RandHex(12) : in.request_id;  // 24 hex digits
  req.key = key;
  req.history_id = history_id;
  // Asked before the action runs, so a host that cannot apply refuses the call with no action run
  // and no result left behind.
  if (in.apply) {
    if (auto s = checkActionApply(ctx); !s) return Fail(s.error());
  }
  auto run = e_->RunAction(ctx, req);
  if (!run) return Fail(run.error());
  out.submission = std::move(run->submission);
  out.effect = std::move(run->effect);
  // A run that produced no history item has nothing to load or to put on the clipboard, even when
  // apply was requested.
  if (run->history_id.empty()) return out;
  auto item = e_->GetItem(ctx, run->history_id);
  if (!item) return Fail(item.error());
  out.item = std::move(*item);
  if (in.apply) {
    // The action has already run by now, so a failed clipboard write does not fail the call. It is
    // reported in apply_error beside the item, and an error without a code becomes unavailable.
    auto applied = nb_.clipboard->UseHistory(ctx, run->history_id);
    if (applied) {
      out.applied = true;
    } else if (const Error* coded = applied.error().FindCoded(); coded != nullptr) {
      out.apply_error = *coded;
    } else {
      out.apply_error = AdapterFailed(engine::kUnavailable);
    }
  }
  return out;
}

kivo::Status Node::UseHistoryLocal(const runtime::Context& ctx, const std::string& history_id) {
  if (auto s = checkActionApply(ctx); !s) return s;
  // Whatever the bridge's error was, the caller sees the one fixed clipboard-changed refusal.
  if (!nb_.clipboard->UseHistory(ctx, history_id)) return Fail(api::kErrClipboardChanged);
  return Ok();
}

kivo::Status Node::ApplyPlainTextHistory(const runtime::Context& ctx, const std::string& request_id,
                                         const std::string& history_id) {
  // Both checks precede the preparation below, so a refused call prepares nothing.
  if (auto s = checkPlainTextHistory(ctx, history_id); !s) return s;
  if (auto s = checkActionApply(ctx); !s) return s;
  auto plain = e_->PreparePlainTextHistory(ctx, request_id, history_id);
  if (!plain) return Fail(plain.error());
  // The id returned by the preparation is the one applied, not the history_id the caller passed
  // in.
  if (!nb_.clipboard->UseHistory(ctx, *plain)) return Fail(api::kErrClipboardChanged);
  return Ok();
}

Result<api::ClipboardView> Node::Clipboard(const runtime::Context& ctx) {
  auto snap = nb_.clipboard->Read(ctx);
  if (!snap) return Fail(server::ApiErr(snap.error()));
  api::ClipboardView v;
  v.summary = ClipboardSummary(*snap);
  for (const auto& p : snap->parts) {
    v.formats.push_back(p.format);
    if (p.format == "text/plain") v.text.assign(p.data.begin(), p.data.end());  // the last one wins
  }
  for (const auto& f : snap->files) v.files.push_back(f.path);
  return v;
}

kivo::Status Node::SetClipboard(const runtime::Context& ctx, const api::SetClipboardRequest& req) {
  const std::optional<std::string>& text = req.text;
  const std::vector<std::string>& files = req.files;
  clip::Snapshot s;
  // Being present is what counts: an empty string still selects this branch, and any file paths
  // are then ignored.
  if (text) {
    s.parts.push_back({.format = "text/plain", .data = std::vector<uint8_t>(text->begin(), text->end())});
  } else if (!files.empty()) {
    for (const auto& path : files) {
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file is accepted, under the link's own
      // name. One bad path refuses the whole request, since nothing is sent until the loop has
      // finished.
      if (::stat(path.c_str(), &st) != 0) {
        return Fail(api::MakeRefusal(fmt::format("stat {}: {}", path, std::strerror(errno)), "", 400));
      }
      if (!S_ISREG(st.st_mode)) return Fail(api::MakeRefusal(path + " is not a regular file", "", 400));
      s.files.push_back({.name = std::filesystem::path(path).filename().string(),
                         .path = path,
                         .size = static_cast<int64_t>(st.st_size)});
    }
  } else {
    return Fail(api::MakeRefusal("nothing to set", "", 400));
  }
  return server::ApiResult(nb_.clipboard->Send(ctx, s));
}

}  // namespace kivo::host
