// The classifier, the built-in processor "builtin.classify" of the
// annotate stage: it only adds tags to each clip, a kind tag ("builtin:text",
// "builtin:image", "builtin:files", "builtin:folder"), tags for the shape of
// a whole text of at most 65,536 bytes (colour, version, UUID, IPv4, path,
// and when chosen JSON, table, IPv6, date), link tags and the e-mail tag
// from its first 65,536 bytes, and the tags of the user's own rules.
//
// Ownership: owns its compiled expressions. Thread-safety: read-only after
// New, so Process may run for several clips at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/builtinclassify/settings.h"
#include "plugin/plugin.h"

namespace re2 {
class RE2;
}

namespace kivo::builtinclassify {

inline constexpr std::string_view kPluginID = "builtin.classify";
inline constexpr size_t kScanBytes = 65536;

// One optional classification the user can switch, with the sample text
// the settings show beside it.
struct SelectableRule {
  std::string tag, example;
  bool default_enabled = false;
};
const std::vector<SelectableRule>& SelectableRules();

class Classifier final : public plugin::Processor {
 public:
  // Fails with the first refusal of the settings, positions from 1.
  static Result<std::shared_ptr<Classifier>> New(const std::vector<Rule>& rules,
                                                 const std::vector<std::string>& disabled_default_tags,
                                                 const std::vector<std::string>& enabled_optional_tags);
  ~Classifier() override;

  plugin::Spec GetSpec() const override;
  Status Init(const plugin::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const plugin::Context& ctx) override;
  Status Close(const plugin::Context& ctx) override;
  Status Process(const plugin::Context& ctx, plugin::ProcessContext& pc) override;

 private:
  struct Compiled {
    std::shared_ptr<const re2::RE2> pattern;
    std::string tag;
  };
  struct Selected {
    std::string tag;
    std::function<bool(std::string_view text, bool whole)> matches;
  };
  Classifier() = default;
  std::vector<Compiled> defaults_, rules_;
  std::vector<Selected> selected_;
};

// The matchers of the selectable rules, exposed for the tests.
bool MatchesJSON(std::string_view text);
bool MatchesTable(std::string_view text);
bool MatchesDelimitedTable(std::string_view text, char delimiter);
bool MatchesIPv6(std::string_view text);
bool MatchesDate(std::string_view text);

}  // namespace kivo::builtinclassify
