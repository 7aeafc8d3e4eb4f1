// The image export action, the built-in action plug-in "builtin.export":
// its one action "export_image" writes nothing itself. It picks the image
// part of the item, settles its MIME type (declared, else sniffed from at
// most its first 512 bytes, else image/png) and a safe file name (the
// part's own when safe, else image-YYYYMMDD-HHMMSS with the type's
// extension), and answers with an export intent that the desktop program
// carries out.
//
// Ownership: holds the clock it was given, which must outlive it.
// Thread-safety: Run keeps no state; several runs may proceed at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/clock.h"
#include "plugin/plugin.h"

namespace kivo::builtinexport {

inline constexpr std::string_view kPluginID = "builtin.export";

class ExportAction final : public plugin::Actor {
 public:
  // `clock` null: the system clock.
  explicit ExportAction(runtime::Clock* clock = nullptr);

  plugin::Spec GetSpec() const override;
  Status Init(const plugin::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const plugin::Context& ctx) override;
  Status Close(const plugin::Context& ctx) override;
  Status Run(const plugin::Context& ctx, plugin::ActionContext& ac) override;

 private:
  runtime::Clock& clock_;
};

// Inner rules, exposed for the tests.
std::string NormalizeImageMIME(std::string_view mime);  // "" when not an image type
std::string SniffImageMIME(std::string_view head);       // "" when not an image
std::string ExtensionForImageMIME(std::string_view mime);
std::string SuggestedImageFilename(std::string_view name, std::string_view ext, runtime::TimePoint now);
bool IsSafeFilename(std::string_view name);

}  // namespace kivo::builtinexport
