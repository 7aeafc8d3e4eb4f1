/*
 * Adapts the observability controller to the engine's tracer interface by translating span specs,
 * finish records and contexts between the two. It keeps no state of its own besides the shared
 * controller.
 */
#include "app/service/internal/host/engine_tracer.h"

#include <utility>

namespace kivo::host {
namespace {

class EngineTracer final : public engine::Tracer {
 public:
  explicit EngineTracer(std::shared_ptr<observability::Controller> c) : c_(std::move(c)) {}

  std::optional<runtime::Context> InheritTrace(const runtime::Context& ctx, const runtime::Context& from) override {
    return observability::Controller::InheritTrace(ctx, from);
  }

  std::pair<std::optional<runtime::Context>, engine::TraceEnd> StartSpan(const runtime::Context& ctx,
                                                                         const engine::TraceSpanSpec& spec) override {
    observability::ContextSpan s =
        c_->StartSpan(ctx, spec.name, spec.kind, spec.remote_parent, spec.backend, spec.content_kind);
    if (!s.started) return {std::nullopt, nullptr};
    // The finish record is translated by position, so the order here must follow SpanFinish's
    // fields. The controller's end is moved into the lambda, as `s` is gone by the time the engine
    // calls it.
    engine::TraceEnd end = [end = std::move(s.end)](const engine::TraceSpanFinish& f) {
      end(observability::SpanFinish{f.result, f.code, f.backend, f.content_kind, f.action_category});
    };
    return {std::move(s.ctx), std::move(end)};
  }

  std::string TraceParent(const runtime::Context& ctx) override {
    return observability::Controller::TraceParent(ctx);
  }

 private:
  // Shared ownership keeps the controller alive as long as the engine holds the tracer.
  const std::shared_ptr<observability::Controller> c_;
};

}  // namespace

std::shared_ptr<engine::Tracer> NewEngineTracer(std::shared_ptr<observability::Controller> controller) {
  return std::make_shared<EngineTracer>(std::move(controller));
}

}  // namespace kivo::host
