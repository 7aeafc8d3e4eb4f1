// Least forms of the directory-view calls: without the content store no
// lease exists and no stored folder can be listed.
#include "engine/slots.h"

namespace kivo::engine {

Result<std::vector<std::string>> ContentSlot::DirectoryPaths(const runtime::Context&, std::string_view) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}
Result<std::vector<std::string>> ContentSlot::DirectoryReferences(const runtime::Context&, std::string_view) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}
Result<FolderPage> ContentSlot::ListHistoryFolder(const runtime::Context&, std::string_view, int) {
  // Listing rebuilds the item's content, which needs the content store.
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}

void ContentSlot::ReconcileClipboardFiles(const std::vector<std::string>&) {}

}  // namespace kivo::engine
