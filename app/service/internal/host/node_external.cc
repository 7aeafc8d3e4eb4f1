// What the external API's runtime needs of the node beyond its public
// operations.
#include "app/service/internal/host/node.h"
#include "engine/components/real_slots.h"

namespace kivo::host {

engine::content::ContentStore* Node::ExternalImportStore() {
  return content_slot_ != nullptr ? content_slot_->content_store() : nullptr;
}

}  // namespace kivo::host
