/*
 * Turns the JSON of a receive operation into a flat ReceiveSnapshot, and that snapshot into the
 * strings of the pill. The small readers at the top absorb missing and mistyped members, so the
 * functions after them can read fields without handling errors. selectReceiveOperation works on
 * the raw operations, and the operation it picks can then be passed to
 * ReceiveSnapshotFromOperation. The formatters look only at the snapshot and the language, and the
 * phase is what they branch on first.
 */
#include "app/desktop/internal/cue/receive.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::cue {
namespace {

// Members read without trusting their types: a record of an unexpected
// shape reads as absent, never as an exception.
const api::Json* member(const api::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // The result points into `j`, so it is good only while `j` lives and is not modified.
  return it == j.end() ? nullptr : &*it;
}

std::string text(const api::Json& j, std::string_view key) {
  const api::Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t integer(const api::Json& j, std::string_view key) {
  const api::Json* m = member(j, key);
  if (!m) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (m->is_number_float()) {
    const double d = m->get<double>();
    // NaN would pass through the clamp below, so non-finite values are turned into 0 first.
    if (!std::isfinite(d)) return 0;
    // Casting a double outside the int64_t range is undefined in C++. The bound of 9.0e18 lies a
    // little under INT64_MAX, which a double cannot hold exactly.
    return static_cast<int64_t>(std::clamp(d, -9.0e18, 9.0e18));
  }
  return 0;
}

// The receive part of a receive operation; nullptr for anything else.
const api::Json* receivePart(const api::Json& op) {
  if (text(op, "kind") != "receive") return nullptr;
  const api::Json* r = member(op, "receive");
  return r && r->is_object() ? r : nullptr;
}

const api::Json& progressOf(const api::Json& receive) {
  // A static object, because the function returns a reference and a local one would be gone by
  // then. Each count read from it comes out as 0.
  static const api::Json empty = api::Json::object();
  const api::Json* p = member(receive, "progress");
  return p && p->is_object() ? *p : empty;
}

std::string trimmed(std::string_view s) {
  // Only ASCII whitespace is listed, so the bytes of multi-byte UTF-8 characters in a name are
  // left alone.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string tr(std::string_view language, std::string_view source) {
  return std::string(i18n::Translate(language, source));
}

}  // namespace

std::optional<ReceiveSnapshot> ReceiveSnapshotFromOperation(std::string_view peer_name,
                                                            const api::Json& operation) {
  const api::Json* r = receivePart(operation);
  if (!r) return std::nullopt;
  ReceiveSnapshot s;
  const std::string state = text(*r, "state");
  if (state == "receiving") {
    s.Phase = ReceivePhaseActive;
  } else if (state == "committed") {
    s.Phase = ReceivePhaseDone;
  } else if (state == "failed") {
    s.Phase = ReceivePhaseFailed;
  } else {
    // An unknown or missing state gives no snapshot at all, so a returned snapshot never has
    // ReceivePhaseNone.
    return std::nullopt;
  }
  s.OperationID = text(operation, "id");
  s.PeerName = trimmed(peer_name);
  // Tested after trimming, so a name made only of blanks also falls back to the id.
  if (s.PeerName.empty()) s.PeerName = text(*r, "peer_id");
  s.ContentKind = text(*r, "content_kind");
  const int64_t files = integer(*r, "file_count");
  // Clamped before narrowing, so a huge count becomes INT32_MAX instead of wrapping.
  s.FileCount = static_cast<int>(std::clamp<int64_t>(files, INT32_MIN, INT32_MAX));
  const api::Json& progress = progressOf(*r);
  s.BytesReceived = integer(progress, "bytes_received");
  s.TotalBytes = integer(progress, "total_bytes");
  // Set whatever the phase: a committed transfer without a total is Indeterminate with Fraction 1.
  // This is why the formatters test for Done before they look at Indeterminate.
  s.Indeterminate = s.TotalBytes < 1;
  if (s.Phase == ReceivePhaseDone) {
    s.Fraction = 1;
  } else if (s.TotalBytes > 0) {
    // The service's counts may disagree: 5000 received of 1000 gives 1, and a negative count gives
    // 0. A failed transfer keeps the fraction it had reached; without a total, Fraction stays 0.
    s.Fraction = static_cast<float>(
        std::clamp(static_cast<double>(s.BytesReceived) / static_cast<double>(s.TotalBytes), 0.0, 1.0));
  }
  if (s.Phase == ReceivePhaseFailed) {
    const api::Json* err = member(operation, "error");
    // The error belongs to the operation, not to its receive part. If it is not an object, its
    // code reads as empty and the flag stays false.
    s.CancelledByPeer = err && text(*err, "code") == "cancelled";
  }
  return s;
}

const api::Json* selectReceiveOperation(const std::vector<api::Json>& operations, std::string_view active_id) {
  const api::Json* fallback = nullptr;
  for (const api::Json& op : operations) {
    const api::Json* r = receivePart(op);
    if (!r) continue;
    // A match on the id wins in any state and at any size, so a transfer already shown can still
    // be seen to finish or fail.
    if (!active_id.empty() && text(op, "id") == active_id) return &op;
    // The loop goes on after a fallback is found, since a later operation may still match
    // `active_id`; the first fallback is kept.
    if (fallback || text(*r, "state") != "receiving") continue;
    const std::string kind = text(*r, "content_kind");
    const bool large = integer(*r, "file_count") > 0 || kind == "file" || kind == "directory" ||
                       kind == "mixed" || integer(progressOf(*r), "total_bytes") >= kLargeReceiveBytes;
    if (large) fallback = &op;
  }
  return fallback;
}

std::string formatReceiveTitle(std::string_view language, const ReceiveSnapshot* s) {
  if (!s) return {};
  if (s->Phase == ReceivePhaseFailed) {
    // Comes before the cancelled test, as a failed action uses this phase without being a
    // transfer.
    if (s->ContentKind == kActionFailureKind) return tr(language, "操作未完成");
    return tr(language, s->CancelledByPeer ? "对端已取消发送" : "接收中断，连接已断开");
  }
  const std::string name = s->PeerName.empty() ? std::string("…") : s->PeerName;
  const bool done = s->Phase == ReceivePhaseDone;
  // The order of these tests decides the wording: a directory of 3 files is titled as a folder,
  // and one file of kind "text" as a file.
  if (s->ContentKind == "directory") {
    return fmt::sprintf(tr(language, done ? "已接收来自 %s 的文件夹" : "正在接收来自 %s 的文件夹"), name);
  }
  if (s->FileCount > 1) {
    // The count is passed before the name, to match %d and %s; a translation has to use
    // conversions that fit these arguments.
    return fmt::sprintf(tr(language, done ? "已接收 %d 个文件（来自 %s）" : "正在接收 %d 个文件（来自 %s）"),
                        s->FileCount, name);
  }
  if (s->FileCount == 1 || s->ContentKind == "file") {
    return fmt::sprintf(tr(language, done ? "已接收来自 %s 的文件" : "正在接收来自 %s 的文件"), name);
  }
  if (s->ContentKind == "image") {
    return fmt::sprintf(tr(language, done ? "已接收来自 %s 的图片" : "正在接收来自 %s 的图片"), name);
  }
  return fmt::sprintf(tr(language, done ? "已接收来自 %s 的内容" : "正在接收来自 %s 的内容"), name);
}

std::string formatReceiveBadgeText(std::string_view language, const ReceiveSnapshot* s) {
  if (!s) return {};
  if (s->Phase == ReceivePhaseDone) return tr(language, "已接收");
  if (s->Phase == ReceivePhaseFailed) return tr(language, "失败");
  if (s->Indeterminate) return tr(language, "传输中…");
  // Rounds to the nearest whole number, so 0.999 already reads 100% while the transfer is still
  // active.
  const long percent = std::lround(static_cast<double>(s->Fraction) * 100.0);
  return fmt::sprintf("%d%%", percent);
}

std::string formatReceiveBytesText(std::string_view language, const ReceiveSnapshot* s) {
  if (!s) return {};
  if (s->Phase == ReceivePhaseDone) {
    // The announced total is preferred to the received count: 10 of 2048 bytes, once committed,
    // prints 2.0 KB.
    if (s->TotalBytes > 0) return fmt::sprintf(tr(language, "%s · 已写入剪贴板"), humanBytes(s->TotalBytes));
    if (s->BytesReceived <= 0) return tr(language, "已写入剪贴板");
    return fmt::sprintf(tr(language, "%s · 已写入剪贴板"), humanBytes(s->BytesReceived));
  }
  // Without a total there is nothing to put after the slash, so a failed transfer shows only what
  // arrived, or an empty line if nothing did.
  if (s->Phase == ReceivePhaseFailed && s->TotalBytes <= 0) {
    if (s->BytesReceived <= 0) return {};
    return fmt::sprintf(tr(language, "已接收 %s"), humanBytes(s->BytesReceived));
  }
  if (s->Phase != ReceivePhaseFailed && s->Indeterminate) {
    if (s->BytesReceived <= 0) return tr(language, "正在接收…");
    return fmt::sprintf(tr(language, "已接收 %s"), humanBytes(s->BytesReceived));
  }
  return humanBytes(s->BytesReceived) + " / " + humanBytes(s->TotalBytes);
}

std::string humanBytes(int64_t n) {
  if (n < 0) n = 0;
  const double d = static_cast<double>(n);
  // The unit is chosen from the exact count, before rounding to one decimal. GB is the largest
  // unit, so bigger counts just get more digits.
  if (n >= 1073741824) return fmt::format("{:.1f} GB", d / 1073741824.0);
  if (n >= 1048576) return fmt::format("{:.1f} MB", d / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", d / 1024.0);
}

}  // namespace kivo::cue
