// Least forms of the received-content and action calls: no content store
// joined for leases, no action registry, no road to discard a receive in.
#include "engine/slots.h"

namespace kivo::engine {

Result<ContentHandle> ContentSlot::RetainContent(const runtime::Context&, std::string_view) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}
Result<std::unique_ptr<PartByteReader>> ContentSlot::ReadContent(const runtime::Context&, std::string_view, size_t) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}
Status ContentSlot::ReleaseContent(const runtime::Context&, std::string_view) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}

Result<std::vector<ActionSummary>> PluginSlot::ListActions() { return std::vector<ActionSummary>{}; }
Result<RunActionResult> PluginSlot::RunAction(const runtime::Context&, const RunActionRequest&) {
  return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
}
Result<std::string> PluginSlot::PreparePlainTextHistory(const runtime::Context&, std::string_view, std::string_view) {
  return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
}

}  // namespace kivo::engine
