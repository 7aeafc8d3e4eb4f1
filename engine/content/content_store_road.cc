// The lease calls the clipboard road makes of the content store: looking a
// lease up with or without a reference, issuing further leases on an object
// it holds, taking references of its own, and checking the original images
// it receives.
#include "engine/content/content_store.h"
#include "engine/content/original_image.h"

namespace kivo::engine::content {

std::shared_ptr<ContentObj> ContentStore::FindLease(std::string_view lease_id, bool retain) {
  base::MutexLock l(mu_);
  auto it = leases_.find(lease_id);
  if (it == leases_.end()) return nullptr;
  if (retain) it->second->refs++;
  return it->second;
}

bool ContentStore::Gone(std::string_view id) const {
  base::MutexLock l(mu_);
  return gone_.Has(std::string(id));
}

bool ContentStore::AddLease(const std::string& lease_id, const std::shared_ptr<ContentObj>& obj) {
  base::MutexLock l(mu_);
  // An object whose last reference went is never brought back.
  auto live = contents_.find(obj->id);
  if (live == contents_.end() || live->second != obj || obj->refs <= 0) return false;
  if (!leases_.emplace(lease_id, obj).second) return false;
  obj->refs++;
  return true;
}

void ContentStore::Ref(ContentObj& obj) {
  base::MutexLock l(mu_);
  obj.refs++;
}

Status ContentStore::CheckOriginalImage(const runtime::Context& ctx, wire::Reader& stored, std::string_view mime,
                                        int64_t size) const {
  return ValidateOriginalImage(ctx, stored, mime, size, opts_.container_check);
}

}  // namespace kivo::engine::content
