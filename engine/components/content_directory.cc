// The real content slot's directory calls: the content component's views
// and references of leased snapshots, and the listing of a folder that a
// stored item references, rebuilt from history for the call.
#include "engine/components/real_slots.h"
#include "engine/content/directory_view.h"

namespace kivo::engine::components {
namespace {

Error NoStore() { return NewErr(kUnavailable, "the content store is not open"); }

}  // namespace

Result<std::vector<std::string>> RealContentSlot::DirectoryPaths(const runtime::Context& ctx,
                                                                 std::string_view lease_id) {
  if (!store_) return Fail(NoStore());
  return content::DirectoryPaths(ctx, *store_, lease_id);
}

Result<std::vector<std::string>> RealContentSlot::DirectoryReferences(const runtime::Context& ctx,
                                                                      std::string_view lease_id) {
  if (!store_) return Fail(NoStore());
  return content::DirectoryReferences(ctx, *store_, lease_id);
}

Result<FolderPage> RealContentSlot::ListHistoryFolder(const runtime::Context& ctx, std::string_view id, int limit) {
  if (!store_) return Fail(NoStore());
  auto h = history_ops().Retain(id, /*for_send=*/false);
  if (!h) return Fail(h.error());
  // The call keeps its own reference; the lease made for it goes at once.
  std::shared_ptr<content::ContentObj> obj = store_->HoldLease(h->lease_id);
  (void)store_->ReleaseContent(runtime::Context::Background(), h->lease_id);
  if (!obj) return Fail(NewErr(kResourceExpired, "the stored content is gone"));
  auto page = content::ListReferencedFolder(ctx, *store_, *obj, limit);
  store_->Unref(obj);
  if (!page) return Fail(page.error());
  FolderPage out;
  out.more = page->More;
  out.entries.reserve(page->Entries.size());
  for (auto& e : page->Entries) out.entries.push_back(FolderEntry{std::move(e.Name), e.Directory, e.Size});
  return out;
}

}  // namespace kivo::engine::components
