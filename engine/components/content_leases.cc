// The real content slot's leases for clients: a new lease on a live content
// object, the bytes of one of its parts by position, and the release. They
// are the content store's own calls; the slot only turns a part's position
// into its id and the store's reader into the engine's.
#include "engine/components/real_slots.h"

namespace kivo::engine::components {
namespace {

Error NoStore() { return NewErr(kUnavailable, "the content store is not open"); }

}  // namespace

Result<ContentHandle> RealContentSlot::RetainContent(const runtime::Context& ctx, std::string_view content_id) {
  if (!store_) return Fail(NoStore());
  auto h = store_->RetainContent(ctx, content_id);
  if (!h) return Fail(h.error());
  return ToEngineHandle(*h);
}

Result<std::unique_ptr<PartByteReader>> RealContentSlot::ReadContent(const runtime::Context& ctx,
                                                                     std::string_view lease_id, size_t index) {
  if (!store_) return Fail(NoStore());
  auto id = store_->PartIDAt(lease_id, index);
  if (!id) return Fail(id.error());
  // The reader holds the object itself: it reads on after the lease goes.
  auto r = store_->ReadContent(ctx, lease_id, *id);
  if (!r) return Fail(r.error());
  return std::unique_ptr<PartByteReader>(std::make_unique<PartStream>(std::move(*r)));
}

Status RealContentSlot::ReleaseContent(const runtime::Context& ctx, std::string_view lease_id) {
  if (!store_) return Fail(NoStore());
  return store_->ReleaseContent(ctx, lease_id);
}

}  // namespace kivo::engine::components
