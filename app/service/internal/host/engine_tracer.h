// The engine's trace hook over the service's observability controller: the
// engine's spans ("kivo.observe", "kivo.commit", "kivo.sync.send", ...) go
// to the controller's traces export, and the context each span returns
// carries its position, so a span the engine starts under that context (or
// under one made from it, or one that inherited its trace) is its child.
//
// While no traces generation runs, StartSpan hands back neither a context
// nor an end operation: the engine keeps its own context and its no-op end,
// so tracing that is off costs one lookup and no allocation.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "engine/hooks.h"
#include "internal/observability/controller.h"

namespace kivo::host {

std::shared_ptr<engine::Tracer> NewEngineTracer(std::shared_ptr<observability::Controller> controller);

}  // namespace kivo::host
