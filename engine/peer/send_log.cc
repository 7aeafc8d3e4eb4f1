// The send log's records and the diagnostic words of a peer send.
#include "engine/peer/send_log.h"

namespace kivo::engine::peer {

std::string DiagnosticBackend(std::string_view instance_id) {
  if (instance_id.empty()) return "none";
  if (instance_id == "builtin.nettrell") return "nettrell";
  return "external";
}

std::string DiagnosticContentKind(const road::ContentObj* c) {
  if (c == nullptr || c->parts.empty()) return "unknown";
  const auto classOf = [](const road::PartRec& p) -> std::string_view {
    // The kind is tested before the MIME type, so a file part counts as "files" even when its type
    // is an image one; a directory manifest joins it by MIME type alone.
    if (p.desc.kind == road::kKindFile || p.desc.mime == road::kMimeDirectoryManifest) return "files";
    // The slash belongs to the prefix: "image/bmp" matches, while a bare "image" falls through to
    // "text".
    if (p.desc.mime.starts_with("image/")) return "image";
    return "text";
  };
  const std::string_view first = classOf(c->parts.front());
  for (const auto& p : c->parts)
    if (classOf(p) != first) return "mixed";
  return std::string(first);
}

void PeerSendLog::Record(std::string_view stage, runtime::Duration d, std::vector<LogAttr> more) {
  if (hooks_ == nullptr || !hooks_->has_logger()) return;
  // The cast drops the fraction, so 1900 microseconds is logged as 1 and 400 as 0.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::vector<LogAttr> attrs{{"stage", std::string(stage)},
                             {"backend", backend_},
                             {"content_kind", kind_},
                             {"duration_ms", std::to_string(ms)}};
  for (auto& a : more) attrs.push_back(std::move(a));
  hooks_->LogNamed(LogLevel::kInfo, kLogPeerSend, std::move(attrs));
}

runtime::Duration PeerSendLog::sinceStarted() const {
  const int64_t at = started_ns_.load();
  // Zero doubles as the mark for a job not yet started, so a stage recorded before Started() shows
  // a duration of 0.
  if (at == 0) return runtime::Duration::zero();
  const runtime::Duration d = clock_.Now().time_since_epoch() - runtime::Duration(at);
  // A clock that steps back would give a negative duration, which becomes zero here.
  return d < runtime::Duration::zero() ? runtime::Duration::zero() : d;
}

void PeerSendLog::Queue(std::string_view result, runtime::Duration d) {
  Record("queue", d, {{"result", std::string(result)}});
}

void PeerSendLog::Route(std::string_view route, std::string_view reason) {
  Record("route", sinceStarted(), {{"route", std::string(route)}, {"reason", std::string(reason)}});
}

void PeerSendLog::FirstProgress(std::string_view route, std::string_view reason) {
  // The mark is set before Record looks for a logger, so progress counts as seen even when nothing
  // is written.
  if (progress_seen_.exchange(true)) return;
  Record("first_progress", sinceStarted(), {{"route", std::string(route)}, {"reason", std::string(reason)}});
}

}  // namespace kivo::engine::peer
