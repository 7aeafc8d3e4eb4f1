/*
 * Decides which peers get a clip through their relay mailbox and builds one plan for each. A
 * device must pass checks on trust, exclusion, binding and route; an automatic send is then
 * narrowed to that device's own send set, while a manual send keeps the view's parts. The
 * original-image and size checks run on those resulting parts, and the clip header is built from
 * them last.
 */
#include "engine/relaysend/plan.h"

#include <algorithm>

#include "engine/road/send_set.h"
#include "engine/sync_direction.h"
#include "sourceapp/application.h"

namespace kivo::engine::relaysend {

namespace {

bool IsFileOrDirectory(const road::PartRec& p) {
  return p.desc.kind == road::kKindFile || p.desc.mime == road::kMimeDirectoryManifest;
}

bool IsNewerOriginalImage(const road::PartRec& p) {
  const auto& m = p.desc.mime;
  return p.desc.kind == road::kKindRepresentation &&
         (m == "image/gif" || m == "image/heic" || m == "image/heif" || m == "image/webp");
}

bool HasTIFF(const std::vector<road::PartRec>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const road::PartRec& p) {
    return p.desc.kind == road::kKindRepresentation && p.desc.mime == "image/tiff";
  });
}

// Blank input returns early because both searches would give npos. The end index is inclusive,
// hence the + 1.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

wire::Clip WireClipOf(const road::BackendView& view, const std::string& device_id) {
  wire::Clip c;
  c.id = view.id;
  c.origin = device_id;
  c.ts = view.ts_ms < 0 ? 0 : view.ts_ms;
  c.hash = view.hash;
  if (view.c && !view.c->source.empty()) c.source_application = sourceapp::Clone(sourceapp::Decode(view.c->source));
  // The two fields go together: a sequence of 0 leaves the intent unset as well, even for a manual
  // view.
  if (view.send_seq != 0) {
    c.send_seq = view.send_seq;
    c.send_intent = view.manual ? "explicit" : "automatic";
  }
  for (const auto& p : view.parts) {
    wire::PartMeta m;
    if (p.desc.kind == road::kKindFile) {
      m.kind = "file";
      m.name = p.desc.name;
    } else if (IsOriginalImageMime(p.desc.mime)) {
      m.kind = "image";
      m.name = p.desc.mime;
    } else {
      m.kind = "fmt";
      m.name = p.desc.mime;
    }
    m.size = p.desc.size;
    c.parts.push_back(std::move(m));
  }
  return c;
}

bool IsTextOnlySendSet(const std::vector<road::PartRec>& parts) {
  if (parts.empty()) return false;
  for (const auto& p : parts) {
    if (p.desc.kind != road::kKindRepresentation) return false;
    std::string m = Trim(p.desc.mime);
    // The unsigned char parameter keeps tolower defined for bytes above 127, which are negative
    // where char is signed.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // The second trim drops a blank before the semicolon: " text/x ;q" becomes "text/x".
    if (auto semi = m.find(';'); semi != std::string::npos) m = Trim(std::string_view(m).substr(0, semi));
    if (m.size() <= 4 || !m.starts_with("text/")) return false;
  }
  return true;
}

Result<std::vector<RelayPlan>> PlanRelayFallbacks(PlanningPort& port, const std::map<std::string, bool>* leave_out,
                                                  const road::BackendView& view) {
  std::vector<RelayPlan> plans;
  auto snap = port.SnapshotClient();
  if (!snap || !snap->client) return plans;
  const auto dir = port.RelayDirectory();
  const bool in_force = dir && dir->in_force;
  auto devices = port.Devices();
  if (!devices) return plans;
  // The full content is preferred over the view's parts, so a file counts even if the view does
  // not list it.
  const std::vector<road::PartRec> all = view.c ? view.c->parts : view.parts;
  const bool has_file = std::any_of(all.begin(), all.end(), IsFileOrDirectory);
  const std::string backend = port.BackendID();
  std::optional<Error> remembered;

  for (const auto& d : *devices) {
    if (d.Trust != "trusted") continue;
    if (leave_out != nullptr) {
      if (auto it = leave_out->find(d.ID); it != leave_out->end() && it->second) continue;
    }
    // An absent or empty target list places no restriction.
    if (view.devices && !view.devices->empty() &&
        std::find(view.devices->begin(), view.devices->end(), d.ID) == view.devices->end()) {
      continue;
    }
    auto binding = port.InstanceBinding(d.ID);
    if (!binding || binding->State != "authorized" || !binding->SyncEnabled) continue;
    auto route = port.RelayRoute(d.ID);
    if (!route) continue;
    std::vector<std::string> trusted = dir ? dir->trusted : std::vector<std::string>{};
    if (in_force && trusted.empty()) trusted = {route->RelayOrigin};
    if (!port.RelayRouteAllowed(*snap->client, trusted, in_force, *route)) continue;

    road::BackendView target = view;
    if (!view.manual) {
      const BindingSyncPolicy bp =
          Normalized(BindingSyncPolicy{binding->Policy.Text, binding->Policy.Images, binding->Policy.Files});
      const BackendSyncPolicy eff = ApplyBindingSendPolicy(view.policy, bp);
      road::SendSet set;
      // Content holding a file or directory is withheld whole when the combined policy bars files;
      // its text is not sent alone. The set then stays empty and the device is skipped below.
      if ((!has_file || eff.files) && view.c) set = road::BuildBackendSendSet(*view.c, eff, backend == "builtin.nettrell");
      if (set.parts.empty()) {
        if (view.filtered) *view.filtered = true;
        continue;
      }
      target.parts = std::move(set.parts);
      target.hash = std::move(set.hash);
      target.total = set.total;
    }
    // A route limit applies only if positive and below the coordinator's: 10 MiB against 25 MiB
    // gives 10 MiB, while 0, -3 or 30 MiB gives 25 MiB.
    const int64_t effective =
        route->MaxBytes > 0 && route->MaxBytes < snap->max_bytes ? route->MaxBytes : snap->max_bytes;
    std::optional<Error> rejection;
    const auto& tp = target.parts;
    const bool originals = std::any_of(tp.begin(), tp.end(), IsOriginalImagePart);
    const bool newer = std::any_of(tp.begin(), tp.end(), IsNewerOriginalImage);
    if ((originals && !route->OriginalImages) || (newer && !route->OriginalImagesV2)) {
      rejection = NewErr(kUnsupported, std::string(kMsgNeedsNewerVersion));
    }
    // A rejected target skips this check, so it is still planned and carries its reason. Content
    // with a TIFF passes at any size here.
    if (!rejection && target.total > effective && !HasTIFF(tp)) {
      if (view.manual) remembered = NewErr(kLimitExceeded, std::string(kMsgOfflineTooLarge));
      continue;
    }
    RelayPlan p;
    p.peer_id = d.ID;
    p.peer_pk.assign(d.PublicKey.begin(), d.PublicKey.end());
    p.route = *route;
    p.effective_max = effective;
    p.key = road::TargetKey{backend, "device", d.ID, false};
    // The header must be built before target is moved into the plan on the next line.
    p.clip = WireClipOf(target, port.DeviceID());
    p.view = std::move(target);
    p.rejection = std::move(rejection);
    plans.push_back(std::move(p));
  }
  // One planned device is enough to drop the remembered size error.
  if (!plans.empty() || !remembered) return plans;
  return Fail(*remembered);
}

}  // namespace kivo::engine::relaysend
