// The headless submissions' engine side over the real engine: a snapshot
// is imported into the content store under a lease and committed through
// the clipboard road (the pipeline, history, then the sync backends); a
// stored item is sent again through the road; submissions are the road's.
//
// Snapshot representations are imported from their bytes; copied files
// are lent to the content store by path and copied directories as trees
// (local_content.h).
//
// Ownership: borrows the node's engine and content store through the
// functions given, which answer null until the node has opened them.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "app/service/internal/host/submissions.h"
#include "engine/content/content_store.h"
#include "engine/engine.h"

namespace kivo::host {

std::shared_ptr<SubmissionEngine> NewEngineSubmissions(std::function<engine::Engine*()> engine,
                                                       std::function<engine::content::ContentStore*()> store);

}  // namespace kivo::host
