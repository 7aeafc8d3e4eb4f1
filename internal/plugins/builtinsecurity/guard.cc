#include "internal/plugins/builtinsecurity/guard.h"

#include <chrono>

#include "plugin/item_prefix.h"

namespace kivo::builtinsecurity {

std::string_view CategoryLabel(std::string_view category) {
  struct Label {
    std::string_view category, label;
  };
  static constexpr Label kLabels[] = {
      {kCategoryToken, "API token"},
      {kCategoryCredential, "credential"},
      {kCategoryBlockedApp, "blocked app"},
      {kCategoryPrivateKey, "private key"},
      {kCategoryCustomKeyword, "custom keyword"},
      {kCategoryCustomPattern, "custom rule"},
      {kCategorySensitiveFile, "sensitive file"},
      {kCategoryPasswordManager, "password manager"},
      {kCategoryConnectionString, "connection string"},
  };
  for (const auto& l : kLabels)
    if (l.category == category) return l.label;
  return "sensitive data";
}

Result<std::shared_ptr<Guard>> Guard::New(const Settings& settings) {
  if (auto s = settings.Validate(); !s) return Fail(s.error());
  Settings n = settings.Normalized();
  auto d = Detector::New(n.DetectorOpts());
  if (!d) return Fail(d.error());
  return std::shared_ptr<Guard>(new Guard(std::move(n), std::move(*d)));
}

plugin::Spec Guard::GetSpec() const {
  plugin::Spec s;
  s.id = std::string(kPluginID);
  s.version = "1.0.0";
  s.api_version = 1;
  s.capabilities = {"processor"};
  s.processor_stage = "guard";
  return s;
}

Status Guard::Init(const plugin::Context&, plugin::Host& host, const plugin::Config& config) {
  if (!config.is_null() && !config.empty()) return Fail(Error::New("builtin.security takes no raw config map"));
  host_.store(&host);
  return Ok();
}

Status Guard::Start(const plugin::Context&) { return Ok(); }

Status Guard::Close(const plugin::Context&) {
  host_.store(nullptr);
  return Ok();
}

Status Guard::Process(const plugin::Context& ctx, plugin::ProcessContext& pc) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (!detector_) return Ok();
  if (pc.Event() == "clipboard.received" && !settings_.InterceptReceivedEnabled()) return Ok();
  // The detector reads only the start of a text: a context that can give
  // just that is asked for it, so a large text is not copied whole.
  const auto* prefix = dynamic_cast<const plugin::ItemPrefixSource*>(&pc);
  auto m = detector_->Evaluate(ctx, prefix ? prefix->GetItemPrefix(detector_->ScanLimit()) : pc.GetItem());
  if (!m) return Fail(m.error());
  if (!*m) return Ok();
  const Match& match = **m;
  if (auto* sink = dynamic_cast<plugin::AuditReasonSink*>(&pc)) sink->SetAuditReason(match.category);

  const std::string mode = settings_.EffectiveMode();
  const std::string label(CategoryLabel(match.category));
  std::string text;
  if (mode == "block") {
    if (auto s = pc.SetPersist(false); !s) return s;
    if (auto s = pc.SetSync(false); !s) return s;
    text = "Blocked sensitive content (" + label + "): not saved to history or synced.";
  } else if (mode == "block_sync") {
    if (auto s = pc.SetSync(false); !s) return s;
    if (auto s = pc.AddTag(settings_.EffectiveTag()); !s) return s;
    text = "Protected sensitive content (" + label + "): sync disabled.";
  } else if (mode == "expire") {
    if (auto s = pc.SetSync(false); !s) return s;
    if (auto s = pc.AddTag(settings_.EffectiveTag()); !s) return s;
    if (auto s = pc.SetExpire(std::chrono::seconds(settings_.EffectiveExpireSeconds())); !s) return s;
    text = "Protected sensitive content (" + label + "): local-only with auto-expiry.";
  } else {
    return Fail(plugin::kInvalidConfig);
  }
  if (settings_.NotifyEnabled()) {
    if (plugin::Host* h = host_.load()) h->Notify(ctx, text);
  }
  return Ok();
}

}  // namespace kivo::builtinsecurity
