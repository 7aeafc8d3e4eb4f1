#include "internal/luaplugin/luaplugin.h"

#include <algorithm>

#include "internal/luavm/budget.h"
#include "internal/luavm/table.h"

namespace kivo::luaplugin {
namespace {

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool IsBudgetError(const Error& e) {
  return e.Is(luavm::ErrInstructionBudget) || e.Is(luavm::ErrNativeBudget) || e.Is(luavm::ErrScanBudget) ||
         e.Is(luavm::ErrAllocBudget) || e.Is(luavm::ErrSourceTooLarge) || e.Is(luavm::ErrNestingTooDeep);
}

// The adapter's own error for a sandbox failure: budget exhaustion keeps its
// identity (callers test for it), everything else is a callback failure.
Error Classify(const Error& e) {
  if (IsBudgetError(e)) return Error::Of(ErrResourceExhausted).WithCause(e);
  return Error::Of(ErrCallbackFailed).WithCause(e);
}

Error CallbackFailed(std::string_view why) {
  return Error::New(std::string(ErrCallbackFailed.text) + ": " + std::string(why))
      .WithCause(Error::Of(ErrCallbackFailed));
}

luavm::LValue ItemTable(luavm::LState* L, const plugin::Item& it) {
  using luavm::LValue;
  luavm::LTable* t = L->NewTable(0, 8);
  t->RawSetString(L->NewString("id"), L->Str(it.id));
  t->RawSetString(L->NewString("type"), L->Str(it.type));
  t->RawSetString(L->NewString("text"), L->Str(it.text));
  luavm::LTable* formats = L->NewTable(static_cast<int>(it.formats.size()), 0);
  for (size_t i = 0; i < it.formats.size(); ++i) formats->RawSetInt(static_cast<int64_t>(i + 1), L->Str(it.formats[i]));
  t->RawSetString(L->NewString("formats"), LValue::Object(formats));
  luavm::LTable* origin = L->NewTable(0, 3);
  origin->RawSetString(L->NewString("kind"), L->Str(it.origin.kind));
  origin->RawSetString(L->NewString("device_id"), L->Str(it.origin.device_id));
  origin->RawSetString(L->NewString("plugin_id"), L->Str(it.origin.plugin_id));
  t->RawSetString(L->NewString("origin"), LValue::Object(origin));
  return LValue::Object(t);
}

// A list of strings from field `name` of a changes table; raw reads only, so
// no script code runs outside the sandbox's budget.
Result<std::vector<std::string>> StringList(const luavm::LTable* t, std::string_view name) {
  std::vector<std::string> out;
  luavm::LValue v = t->RawGetString(name);
  if (v.IsNil()) return out;
  if (!v.IsTable()) return Fail(CallbackFailed(std::string(name) + " must be a list"));
  const luavm::LTable* list = v.table();
  for (int64_t i = 1;; ++i) {
    luavm::LValue e = list->RawGetInt(i);
    if (e.IsNil()) e = list->RawGet(luavm::LValue::Number(static_cast<double>(i)));
    if (e.IsNil()) break;
    if (!e.IsString()) return Fail(CallbackFailed(std::string(name) + " must hold strings"));
    out.push_back(luavm::LVAsString(e));
    if (out.size() > 1024) return Fail(CallbackFailed(std::string(name) + " is too long"));
  }
  return out;
}

// Applies a script's changes table to the processing context, in a fixed
// order; the first refusal is the call's error.
Status ApplyChanges(const luavm::LValue& v, plugin::ProcessContext& pc) {
  if (v.IsNil()) return Ok();
  if (!v.IsTable()) return Fail(CallbackFailed("process must return nil or a table"));
  const luavm::LTable* t = v.table();
  auto add = StringList(t, "add_tags");
  if (!add) return Fail(add.error());
  auto remove = StringList(t, "remove_tags");
  if (!remove) return Fail(remove.error());
  for (const auto& tag : *add)
    if (auto s = pc.AddTag(tag); !s) return s;
  for (const auto& tag : *remove)
    if (auto s = pc.RemoveTag(tag); !s) return s;
  if (auto p = t->RawGetString("persist"); !p.IsNil()) {
    if (auto s = pc.SetPersist(p.Truthy()); !s) return s;
  }
  if (auto p = t->RawGetString("sync"); !p.IsNil()) {
    if (auto s = pc.SetSync(p.Truthy()); !s) return s;
  }
  if (auto p = t->RawGetString("expire_ms"); !p.IsNil()) {
    if (!p.IsNumber() || p.num() <= 0 || p.num() > 9.0e15) return Fail(CallbackFailed("expire_ms must be positive"));
    if (auto s = pc.SetExpire(std::chrono::milliseconds(static_cast<int64_t>(p.num()))); !s) return s;
  }
  return Ok();
}

class BareLua final : public LuaPlugin {
 public:
  using LuaPlugin::LuaPlugin;
};
class ProcessorLua final : public LuaPlugin, public plugin::Processor {
 public:
  using LuaPlugin::LuaPlugin;
  Status Process(const runtime::Context& ctx, plugin::ProcessContext& pc) override { return CallProcess(ctx, pc); }
};
class ObserverLua final : public LuaPlugin, public plugin::Observer {
 public:
  using LuaPlugin::LuaPlugin;
  Status OnEvent(const runtime::Context& ctx, const plugin::Event& ev) override { return CallOnEvent(ctx, ev); }
};
class BothLua final : public LuaPlugin, public plugin::Processor, public plugin::Observer {
 public:
  using LuaPlugin::LuaPlugin;
  Status Process(const runtime::Context& ctx, plugin::ProcessContext& pc) override { return CallProcess(ctx, pc); }
  Status OnEvent(const runtime::Context& ctx, const plugin::Event& ev) override { return CallOnEvent(ctx, ev); }
};

}  // namespace

LuaPlugin::LuaPlugin(Declaration decl, std::string source, luavm::Limits limits)
    : decl_(std::move(decl)), limits_(limits) {
  has_process_ = Has(decl_.capabilities, "processor");
  has_observer_ = Has(decl_.capabilities, "observer");
  base::MutexLock l(mu_);
  source_ = std::move(source);
  config_ = plugin::Config::object();
}

LuaPlugin::~LuaPlugin() {
  base::MutexLock l(mu_);
  if (sb_) sb_->Close();
}

Status LuaPlugin::LoadInto(luavm::Sandbox& sb, const Declaration& decl, const std::string& source) {
  for (const auto& c : decl.capabilities) {
    if (c != "processor" && c != "observer") return Fail(CallbackFailed("capability " + c + " is not offered to Lua yet"));
  }
  auto fn = sb.Compile(source, decl.id);
  if (!fn) return Fail(Classify(fn.error()));
  auto r = sb.Call(luavm::CancelCheck{}, *fn, 0, {});
  if (!r) return Fail(Classify(r.error()));
  luavm::LState* L = sb.state();
  if (Has(decl.capabilities, "processor") && !L->GetGlobal("process").IsFunction())
    return Fail(CallbackFailed("a processor defines function process"));
  if (Has(decl.capabilities, "observer") && !L->GetGlobal("on_event").IsFunction())
    return Fail(CallbackFailed("an observer defines function on_event"));
  return Ok();
}

Status LuaPlugin::EnsureStateLocked() {
  if (closed_) return Fail(CallbackFailed("the plugin is closed"));
  if (sb_ && sb_->String() == "sandbox(broken=<nil>)") return Ok();
  // The last call broke the sandbox (or none was built yet): a fresh state
  // from the current source.
  auto sb = luavm::NewSandbox(limits_);
  if (auto s = LoadInto(*sb, decl_, source_); !s) return s;
  if (sb_) sb_->Close();
  sb_ = std::move(sb);
  return Ok();
}

Status LuaPlugin::Init(const runtime::Context&, plugin::Host&, const plugin::Config& config) {
  base::MutexLock l(mu_);
  config_ = config.is_null() ? plugin::Config::object() : config;
  return EnsureStateLocked();
}

Status LuaPlugin::Start(const runtime::Context&) {
  base::MutexLock l(mu_);
  started_ = true;
  return Ok();
}

Status LuaPlugin::Close(const runtime::Context&) {
  base::MutexLock l(mu_);
  closed_ = true;
  if (sb_) sb_->Close();
  sb_.reset();
  return Ok();
}

plugin::Spec LuaPlugin::GetSpec() const {
  plugin::Spec s;
  s.id = decl_.id;
  s.version = decl_.version;
  s.api_version = decl_.api_version;
  s.capabilities = decl_.capabilities;
  s.processor_stage = decl_.processor_stage;
  return s;
}

Status LuaPlugin::CallProcess(const runtime::Context& ctx, plugin::ProcessContext& pc) {
  plugin::Item item = pc.GetItem();
  std::string event = pc.Event();
  base::MutexLock l(mu_);
  if (auto s = EnsureStateLocked(); !s) return s;
  luavm::LState* L = sb_->state();
  luavm::LValue fn = L->GetGlobal("process");
  auto r = sb_->Call(ctx, fn, 1, {L->Str(event), ItemTable(L, item)});
  if (!r) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(Classify(r.error()));
  }
  return ApplyChanges((*r)[0], pc);
}

Status LuaPlugin::CallOnEvent(const runtime::Context& ctx, const plugin::Event& ev) {
  base::MutexLock l(mu_);
  if (auto s = EnsureStateLocked(); !s) return s;
  luavm::LState* L = sb_->state();
  luavm::LValue fn = L->GetGlobal("on_event");
  auto r = sb_->Call(ctx, fn, 0,
                     {L->Str(ev.kind), L->Str(ev.item_id), luavm::LValue::Number(static_cast<double>(ev.at_ms))});
  if (!r) return Fail(Classify(r.error()));
  return Ok();
}

Status LuaPlugin::Reload(const runtime::Context& ctx, const std::string& source, const plugin::Config& config,
                         const std::function<Status()>& commit) {
  base::MutexLock l(mu_);
  if (closed_) return Fail(CallbackFailed("the plugin is closed"));
  const std::string& next_source = source.empty() ? source_ : source;
  auto sb = luavm::NewSandbox(limits_);
  if (auto s = LoadInto(*sb, decl_, next_source); !s) {
    sb->Close();
    return s;
  }
  if (auto e = ctx.Err()) {
    sb->Close();
    return Fail(*e);
  }
  if (commit) {
    if (auto s = commit(); !s) {
      sb->Close();
      return s;
    }
    config_ = config;
  }
  if (sb_) sb_->Close();
  sb_ = std::move(sb);
  source_ = next_source;
  return Ok();
}

std::string LuaPlugin::Source() const {
  base::MutexLock l(mu_);
  return source_;
}

plugin::Config LuaPlugin::ConfigForTest() const {
  base::MutexLock l(mu_);
  return config_;
}

Result<std::shared_ptr<LuaPlugin>> New(Declaration decl, std::string source, luavm::Limits limits) {
  {
    auto sb = luavm::NewSandbox(limits);
    auto s = LuaPlugin::LoadInto(*sb, decl, source);
    sb->Close();
    if (!s) return Fail(s.error());
  }
  return NewUnloaded(std::move(decl), std::move(source), limits);
}

std::shared_ptr<LuaPlugin> NewUnloaded(Declaration decl, std::string source, luavm::Limits limits) {
  bool p = Has(decl.capabilities, "processor"), o = Has(decl.capabilities, "observer");
  std::shared_ptr<LuaPlugin> out;
  if (p && o) out = std::make_shared<BothLua>(std::move(decl), std::move(source), limits);
  else if (p) out = std::make_shared<ProcessorLua>(std::move(decl), std::move(source), limits);
  else if (o) out = std::make_shared<ObserverLua>(std::move(decl), std::move(source), limits);
  else out = std::make_shared<BareLua>(std::move(decl), std::move(source), limits);
  return out;
}

}  // namespace kivo::luaplugin
