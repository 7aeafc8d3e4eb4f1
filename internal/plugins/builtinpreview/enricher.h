// The preview enricher, the built-in enricher "builtin.preview": after a
// history item is committed (or on demand) it runs its preview providers
// in a fixed order over the item and hands back one result: the first
// annotation of each type, every provider's search documents, status "ok"
// when one produced, else the last provider error, else "skipped".
//
// The providers, in order: the link preview, the text providers (verification code, colour, JSON),
// the QR code preview, the video preview, the archive listing and the
// CSV/TSV and workbook table providers, after the link preview, which is
// the only one that reaches the network and never runs on a clip the
// guard flagged.
//
// Ownership: owns its providers. Thread-safety: read-only after New;
// Enrich may run for several items at once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/plugins/builtinpreview/settings.h"
#include <nlohmann/json_fwd.hpp>

#include "plugin/plugin.h"

namespace kivo::builtinpreview {

inline constexpr std::string_view kPluginID = "builtin.preview";
// The engine keeps an item's stored result while it carries this version.
// Builds that declared "1.4.0" had neither the link nor the QR preview, so
// their links and images ended "skipped"; a later version lets those items
// be enriched again on their next request.
inline constexpr std::string_view kVersion = "1.5.0";
inline constexpr int64_t kImageContentLimit = 8 << 20;
// The longest text a text provider reads (the JSON preview's); each
// refuses a longer one by its size alone. The link preview, which trims
// white space first, is the one provider that reads longer texts.
inline constexpr size_t kLongestProviderText = 32768;

// The settings as the enricher uses them: switches resolved.
struct Resolved {
  bool link = true, fetch_favicon = true, fetch_thumbnail = true;
  int64_t request_timeout_sec = 8;
  std::vector<std::string> excluded_domains;  // cleaned and sorted
  bool otp = true, color = true, json = true, qr = true, video = true, archive = true, csv = true, spreadsheet = true;
};

// What one provider hands back.
struct ProviderOutput {
  std::vector<plugin::EnrichmentSearchDoc> search_docs;
  std::vector<std::string> add_tags;
  plugin::EnrichmentAnnotation annotation;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view AnnotationType() const = 0;
  virtual bool Enabled(const Resolved& s) const = 0;
  // Not produced (nullopt) when the item is not of its kind.
  virtual Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource* source,
                                                       const plugin::Item& item, const Resolved& s) const = 0;
  virtual std::vector<std::string> RequiredTags() const { return {}; }
  // Whether the provider fetches from the network; such a provider never
  // runs on a clip the sensitive-content guard tagged.
  virtual bool ReachesNetwork() const { return false; }
  // Whether the provider reads a text longer than kLongestProviderText;
  // the others are given only its first bytes when the context can give
  // so little, enough to tell that it is longer.
  virtual bool ReadsLongTexts() const { return false; }
};

// The addresses a name resolves to (see safe_http.h).
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct EnricherOptions {
  // Whether link previews may reach loopback addresses and "localhost"
  // names; the service never permits it.
  bool allow_loopback = false;
  // The tag the sensitive-content guard gives the clips it flags.
  std::string flagged_tag = "sensitive";
  Resolver resolver;  // the system resolver when empty
};

class Enricher final : public plugin::Enricher {
 public:
  // Fails with the message of Settings::Validate.
  static Result<std::shared_ptr<Enricher>> New(const Settings& settings, EnricherOptions o = {});

  plugin::Spec GetSpec() const override;
  Status Init(const plugin::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const plugin::Context& ctx) override;
  Status Close(const plugin::Context& ctx) override;
  Status Enrich(const plugin::Context& ctx, plugin::EnrichContext& ec) override;

  // The engine skips an item larger than this (0: no limit): 8 MiB for
  // images, none for the other kinds.
  int64_t ContentLimit(const std::string& item_type) const;

 private:
  Enricher() = default;
  Resolved settings_;
  std::string flagged_tag_;
  std::vector<std::unique_ptr<Provider>> providers_;
};

// The annotation of `type` with `value` as its compact JSON payload
// ("<", ">" and "&" escaped).
ProviderOutput PreviewAnnotation(std::string_view type, const nlohmann::ordered_json& value);

}  // namespace kivo::builtinpreview
