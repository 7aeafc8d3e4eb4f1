/*
 * Runs a plug-in written in Lua in a sandbox and gives the host an object with the interfaces its
 * declaration names. Load runs the script, compares the table it returns with the declaration and
 * reads its actions; Compose picks the class whose mix-ins lead back into CallProcess, CallRun and
 * CallOnEvent. Script functions are called through CallLocked with mu_ held, and a failed call
 * marks the script dead. A dead script refuses further calls until Reload or Revive puts a new one
 * in its place, which is fully prepared before the old one is closed.
 */
#include "internal/luaplugin/luaplugin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "internal/luavm/budget.h"
#include "internal/luavm/table.h"

namespace kivo::luaplugin {

// Stands between the closures a script holds and the host. Init and Revive set the pointer, and
// the closures see the new host without being rebuilt; while it is null, notify does nothing.
struct HostCell {
  plugin::Host* host = nullptr;
};

namespace {

using luavm::LState;
using luavm::LString;
using luavm::LTable;
using luavm::LValue;
using runtime::Context;

// Longest message a script may hand to Notify; longer ones are dropped.
constexpr size_t kMaxNotifyBytes = 512;
// Nesting of a configuration value that still converts (top level 0).
constexpr int kMaxConfigDepth = 16;

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// "<sentinel text>: <detail>", matching the sentinel.
Error Wrapped(const ErrorKind& kind, std::string_view detail) {
  return Error::New(std::string(kind.text) + ": " + std::string(detail)).WithCause(Error::Of(kind));
}
Error Bad(std::string_view detail) { return Wrapped(ErrCallbackFailed, detail); }

// The adapter's error for a failure of the sandbox. The script's own error
// text is dropped (it may carry clipboard content); a budget error keeps its
// fixed cause so that a reader can tell which limit ran out.
Error Categorize(const Error& e) {
  if (luavm::IsBudgetError(e)) return Error::Of(ErrResourceExhausted).WithCause(e);
  // A source refused for its size or nesting counts as an exhausted resource too, but without a
  // cause, unlike a budget error.
  if (e.Is(luavm::ErrSourceTooLarge) || e.Is(luavm::ErrNestingTooDeep)) return Error::Of(ErrResourceExhausted);
  // Passed on unchanged, so that the caller can tell a call that was stopped from a script that
  // failed.
  if (e.Is(runtime::kCanceled) || e.Is(runtime::kDeadlineExceeded)) return e;
  if (e.Is(luavm::ErrBroken)) return Error::Of(ErrUnavailable);
  return Error::Of(ErrCallbackFailed);
}

// A plain callback failure with the step that failed as its cause: the
// text stays the fixed one, and whoever reports why a plug-in did not load
// can still tell a script that does not compile from one that failed.
Error Staged(const Error& e, std::string_view step) {
  // Only the plain callback failure takes a step as its cause. Exhausted resources, cancellation
  // and an unavailable sandbox keep the error, and any cause, they already have.
  if (e.kind() != &ErrCallbackFailed) return e;
  return e.WithCause(Error::New(std::string(step)));
}

void Set(LState* L, LTable* t, std::string_view key, const LValue& v) { t->RawSetString(L->NewString(std::string(key)), v); }

LValue StringList(LState* L, const std::vector<std::string>& v) {
  LTable* t = L->NewTable(static_cast<int>(v.size()), 0);
  // Lua lists start at 1, so v[0] becomes element 1.
  for (size_t i = 0; i < v.size(); ++i) t->RawSetInt(static_cast<int64_t>(i + 1), L->Str(v[i]));
  return LValue::Object(t);
}

// ---- the configuration table ------------------------------------------------------

Result<LValue> ToLua(LState* L, const plugin::Config& v, int depth) {
  // The top level is 0, so a value at depth 16 still converts and one at 17 fails the whole
  // configuration.
  if (depth > kMaxConfigDepth) return Fail(Error::New("too deep"));
  switch (v.type()) {
    case plugin::Config::value_t::null:
      return LValue();
    case plugin::Config::value_t::boolean:
      return LValue::Bool(v.get<bool>());
    case plugin::Config::value_t::number_integer:
      // Numbers reach the script as doubles, so whole numbers beyond 2^53 may be rounded:
      // 9007199254740993 arrives as 9007199254740992.
      return LValue::Number(static_cast<double>(v.get<int64_t>()));
    case plugin::Config::value_t::number_unsigned:
      return LValue::Number(static_cast<double>(v.get<uint64_t>()));
    case plugin::Config::value_t::number_float:
      return LValue::Number(v.get<double>());
    case plugin::Config::value_t::string:
      return L->Str(v.get_ref<const std::string&>());
    case plugin::Config::value_t::object: {
      LTable* t = L->NewTable(0, static_cast<int>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto e = ToLua(L, it.value(), depth + 1);
        if (!e) return e;
        // A null member is simply absent: {"a": null, "b": 1} gives a table with b alone.
        if (!e->IsNil()) Set(L, t, it.key(), *e);
      }
      return LValue::Object(t);
    }
    case plugin::Config::value_t::array: {
      LTable* t = L->NewTable(static_cast<int>(v.size()), 0);
      // Counts stored elements, not positions read, so [1, null, 3] becomes {1, 3} and the list
      // has no hole.
      int64_t n = 0;
      for (const auto& x : v) {
        auto e = ToLua(L, x, depth + 1);
        if (!e) return e;
        // Absent elements are left out; the following ones move up.
        if (!e->IsNil()) t->RawSetInt(++n, *e);
      }
      return LValue::Object(t);
    }
    default:
      return Fail(Error::New("unsupported config value"));
  }
}

// ---- functions handed to scripts --------------------------------------------------

// The contract context of one capability call. The tables built for the
// call reach it through this cell; once the call has returned the cell is
// no longer live and the pointers are never followed again (the contexts
// they name may be gone), so a script that kept a table sees its calls fail.
struct CallCell {
  // Set for a process call and null in a run_action cell; ac is the reverse. LivePC and LiveAC
  // refuse the one that is null.
  plugin::ProcessContext* pc = nullptr;
  plugin::ActionContext* ac = nullptr;
  Context ctx = Context::Background();  // of the Run call, for notify
  // Set by CallRun only, since the process table has no notify function.
  std::shared_ptr<HostCell> host;
  bool live = true;
};

// The cast checks nothing, so T must be the type NewCell was given when the closure was made:
// HostCell for HostNotify, CallCell for the Ctx functions.
template <class T>
T* CellOf(LState* L) {
  return static_cast<T*>(L->Get(LState::UpvalueIndex(1)).udata()->value);
}

// The userdata shares ownership of the cell. A closure that the script kept can therefore still
// read live after the C++ call has returned and dropped its own pointer.
template <class T>
LValue NewCell(LState* L, const std::shared_ptr<T>& cell) {
  luavm::LUserData* u = L->NewUserData();
  u->value = cell.get();
  u->owned = cell;
  u->owned_bytes = sizeof(T);
  return LValue::Object(u);
}

LValue Fn(LState* L, luavm::LGFunction f, const LValue& cell) { return LValue::Object(L->NewClosure(f, {cell})); }

// Gives every refusal the same text, so the script does not see the host's own error. Callers rely
// on it not returning: LivePC would otherwise hand out a null pointer.
[[noreturn]] void ContextCallFailed(LState* L) { L->RaiseError(1, "context call failed"); }

void Check(LState* L, const Status& s) {
  if (!s) ContextCallFailed(L);
}

// A missing host or a text of more than 512 bytes is passed over silently; the script gets no
// error in either case.
void NotifyHost(const HostCell* h, const Context& ctx, const LString* msg) {
  if (h != nullptr && h->host != nullptr && msg->size() <= kMaxNotifyBytes) h->host->Notify(ctx, msg->s());
}

int HostNotify(LState* L) {
  // The text is argument 2 because argument 1 is the table itself in a call written
  // host:notify(text). The Ctx functions count their arguments the same way.
  const LString* msg = L->CheckString(2);
  // The host table outlives single calls, so there is no call context to use here; CtxNotify has
  // the one of its Run call.
  NotifyHost(CellOf<HostCell>(L), Context::Background(), msg);
  return 0;
}

// Must run on every use, not once per script: the cell goes dead when CallProcess returns, and pc
// then no longer points to anything.
plugin::ProcessContext* LivePC(LState* L) {
  auto* c = CellOf<CallCell>(L);
  if (!c->live || c->pc == nullptr) ContextCallFailed(L);
  return c->pc;
}
plugin::ActionContext* LiveAC(LState* L) {
  auto* c = CellOf<CallCell>(L);
  if (!c->live || c->ac == nullptr) ContextCallFailed(L);
  return c->ac;
}

int CtxAddTag(LState* L) {
  std::string tag(L->CheckString(2)->view());
  Check(L, LivePC(L)->AddTag(tag));
  return 0;
}
int CtxRemoveTag(LState* L) {
  std::string tag(L->CheckString(2)->view());
  Check(L, LivePC(L)->RemoveTag(tag));
  return 0;
}
int CtxSetPersist(LState* L) {
  bool v = L->CheckBool(2);
  Check(L, LivePC(L)->SetPersist(v));
  return 0;
}
int CtxSetSync(LState* L) {
  bool v = L->CheckBool(2);
  Check(L, LivePC(L)->SetSync(v));
  return 0;
}
int CtxSetExpire(LState* L) {
  // Fractions are cut off toward zero, so 1500.9 becomes 1500.
  double ms = std::trunc(L->CheckNumber(2));
  plugin::ProcessContext* pc = LivePC(L);
  // The host counts expiry in nanoseconds: a count of milliseconds whose
  // nanoseconds do not fit its 64-bit counter is refused like any other
  // expiry the host cannot take.
  constexpr double kMaxMs = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000);
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // as well. The limit is 9223372036854 ms; negative values within it go on to SetExpire.
  if (!(std::fabs(ms) <= kMaxMs)) ContextCallFailed(L);
  Check(L, pc->SetExpire(std::chrono::milliseconds(static_cast<int64_t>(ms))));
  return 0;
}
int CtxSetText(LState* L) {
  std::string text(L->CheckString(2)->view());
  Check(L, LiveAC(L)->SetText(text));
  return 0;
}
int CtxOpenURL(LState* L) {
  std::string url(L->CheckString(2)->view());
  Check(L, LiveAC(L)->OpenURL(url));
  return 0;
}
int CtxSetNotice(LState* L) {
  std::string text(L->CheckString(2)->view());
  Check(L, LiveAC(L)->SetNotice(text));
  return 0;
}
int CtxNotify(LState* L) {
  const LString* msg = L->CheckString(2);
  auto* c = CellOf<CallCell>(L);
  // Works from the cell's own host pointer and context and does not touch the ActionContext.
  NotifyHost(c->host.get(), c->ctx, msg);
  return 0;
}

// ---- tables handed to scripts -----------------------------------------------------

LValue HostTable(LState* L, const std::shared_ptr<HostCell>& host) {
  LTable* t = L->NewTable(0, 1);
  Set(L, t, "notify", Fn(L, HostNotify, NewCell(L, host)));
  return LValue::Object(t);
}

// The table is built anew for each call. A script that assigns to its fields changes this table
// and not the host's item.
LValue ItemTable(LState* L, const plugin::Item& it) {
  LTable* t = L->NewTable(0, 6);
  Set(L, t, "id", L->Str(it.id));
  Set(L, t, "type", L->Str(it.type));
  Set(L, t, "text", L->Str(it.text));
  Set(L, t, "formats", StringList(L, it.formats));
  LTable* files = L->NewTable(static_cast<int>(it.files.size()), 0);
  for (size_t i = 0; i < it.files.size(); ++i) {
    LTable* f = L->NewTable(0, 2);
    Set(L, f, "name", L->Str(it.files[i].name));
    Set(L, f, "size", LValue::Number(static_cast<double>(it.files[i].size)));
    files->RawSetInt(static_cast<int64_t>(i + 1), LValue::Object(f));
  }
  Set(L, t, "files", LValue::Object(files));
  LTable* origin = L->NewTable(0, 3);
  Set(L, origin, "kind", L->Str(it.origin.kind));
  Set(L, origin, "device_id", L->Str(it.origin.device_id));
  Set(L, origin, "plugin_id", L->Str(it.origin.plugin_id));
  Set(L, t, "origin", LValue::Object(origin));
  return LValue::Object(t);
}

// Shows the policy as it was before the call: add_tag or set_sync do not update this table while
// the script runs.
LValue PolicyTable(LState* L, const plugin::Policy& p) {
  LTable* t = L->NewTable(0, 4);
  Set(L, t, "persist", LValue::Bool(p.persist));
  Set(L, t, "sync", LValue::Bool(p.sync));
  Set(L, t, "tags", StringList(L, p.tags));
  Set(L, t, "expire_ms", LValue::Number(static_cast<double>(p.expire_after.count())));
  return LValue::Object(t);
}

// ---- reading the plug-in table ----------------------------------------------------

std::string StringField(const LTable* t, std::string_view key) {
  LValue v = t->RawGetString(key);
  return v.IsString() ? v.str()->s() : std::string();
}

// The string elements among 1..n of a list (others skipped); a non-table
// gives an empty list.
std::vector<std::string> StringsOf(const LValue& v) {
  std::vector<std::string> out;
  if (!v.IsTable()) return out;
  const LTable* t = v.table();
  for (int64_t i = 1, n = t->Len(); i <= n; ++i) {
    LValue e = t->RawGetInt(i);
    if (e.IsString()) out.push_back(e.str()->s());
  }
  return out;
}

// Every element of 1..n must be a string.
std::optional<std::vector<std::string>> AllStrings(const LTable* t) {
  std::vector<std::string> out;
  for (int64_t i = 1, n = t->Len(); i <= n; ++i) {
    LValue e = t->RawGetInt(i);
    if (!e.IsString()) return std::nullopt;
    out.push_back(e.str()->s());
  }
  return out;
}

// A whole number within the signed 64-bit range.
std::optional<int64_t> Whole(const LValue& v) {
  if (!v.IsNumber()) return std::nullopt;
  double d = v.num();
  // The lower bound -2^63 fits the type exactly and is allowed. The upper bound 2^63 is one more
  // than the largest int64_t, hence >=; casting it would be undefined.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<int64_t>(d);
}

// An empty stage means "annotate", so a table without the field matches a declaration that says
// "annotate", and the reverse.
std::string Stage(std::string s) { return s.empty() ? "annotate" : s; }

bool MatchesDeclaration(const LTable* t, const Spec& d) {
  if (StringField(t, "id") != d.id || StringField(t, "version") != d.version) return false;
  LValue api = t->RawGetString("api_version");
  // A missing or non-numeric version counts as 0, and a fraction is cut off, so 1.5 matches a
  // declared 1.
  double a = api.IsNumber() ? std::trunc(api.num()) : 0;
  if (!(a == a) || static_cast<double>(d.api_version) != a) return false;
  std::vector<std::string> have = StringsOf(t->RawGetString("capabilities")), want = d.capabilities;
  // Sorted on both sides so that order does not matter. Repeats still do: {"action", "action"}
  // does not match a single "action".
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  if (have != want) return false;
  return Stage(StringField(t, "processor_stage")) == Stage(d.processor_stage);
}

// One optional list field of an action entry whose elements must all be
// strings (a non-table value is ignored).
Status ListField(const LTable* e, std::string_view key, std::vector<std::string>& out, std::string_view bad) {
  LValue v = e->RawGetString(key);
  if (!v.IsTable()) return Ok();
  auto s = AllStrings(v.table());
  if (!s) return Fail(Bad(bad));
  // Assigned only after every element has passed, so out is unchanged on an error or when the
  // field is ignored.
  out = std::move(*s);
  return Ok();
}

// The same for fields that must be a table when present.
Status PresentList(const LTable* t, std::string_view key, std::vector<std::string>& out, std::string_view bad_table,
                   std::string_view bad_elem) {
  LValue v = t->RawGetString(key);
  if (v.IsNil()) return Ok();
  if (!v.IsTable()) return Fail(Bad(bad_table));
  auto s = AllStrings(v.table());
  if (!s) return Fail(Bad(bad_elem));
  out = std::move(*s);
  return Ok();
}

// An absent field leaves out at the default its owner gave it. 3.0 is read as 3, while 2.5 or a
// string is an error.
Status WholeField(const LTable* t, std::string_view key, int64_t& out, std::string_view bad) {
  LValue v = t->RawGetString(key);
  if (v.IsNil()) return Ok();
  auto w = Whole(v);
  if (!w) return Fail(Bad(bad));
  out = *w;
  return Ok();
}

Result<plugin::ActionCueMatch> ReadMatch(const LTable* m) {
  plugin::ActionCueMatch out;
  if (auto s = PresentList(m, "required_tags", out.required_tags, "bad action cue required_tags",
                           "bad action cue required_tag");
      !s)
    return Fail(s.error());
  LValue re = m->RawGetString("regex");
  if (!re.IsNil()) {
    if (!re.IsString()) return Fail(Bad("bad action cue regex"));
    // Taken as text only; this step does not test whether the expression is valid.
    out.regex = re.str()->s();
  }
  if (auto s = WholeField(m, "min_bytes", out.min_bytes, "bad action cue min_bytes"); !s) return Fail(s.error());
  if (auto s = WholeField(m, "max_bytes", out.max_bytes, "bad action cue max_bytes"); !s) return Fail(s.error());
  if (auto s = PresentList(m, "mime", out.mime, "bad action cue mime", "bad action cue mime item"); !s)
    return Fail(s.error());
  return out;
}

Result<plugin::ActionCueSpec> ReadCue(const LTable* c) {
  plugin::ActionCueSpec out;
  if (auto s = PresentList(c, "origins", out.origins, "bad action cue origins", "bad action cue origin"); !s)
    return Fail(s.error());
  if (auto s = WholeField(c, "priority", out.priority, "bad action cue priority"); !s) return Fail(s.error());
  // Without this field out.match stays empty, which SameMatch treats as different from an empty
  // table that yields a match with default values.
  LValue m = c->RawGetString("match");
  if (!m.IsNil()) {
    if (!m.IsTable()) return Fail(Bad("bad action cue match"));
    auto match = ReadMatch(m.table());
    if (!match) return Fail(match.error());
    out.match = std::move(*match);
  }
  return out;
}

Result<plugin::ActionSpec> ReadAction(const LValue& v) {
  if (!v.IsTable()) return Fail(Bad("bad action entry"));
  const LTable* e = v.table();
  plugin::ActionSpec a;
  a.id = StringField(e, "id");
  a.title = StringField(e, "title");
  // Both may be absent, but a value of another type is an error. For id and title above, such a
  // value just reads as empty.
  for (auto [key, out, bad] : {std::tuple{"icon", &a.icon, "bad action icon"},
                               std::tuple{"effect", &a.effect, "bad action effect"}}) {
    LValue f = e->RawGetString(key);
    if (f.IsNil()) continue;
    if (!f.IsString()) return Fail(Bad(bad));
    *out = f.str()->s();
  }
  a.accepts = StringsOf(e->RawGetString("accepts"));
  if (auto s = ListField(e, "placements", a.placements, "bad action placement"); !s) return Fail(s.error());
  if (auto s = ListField(e, "post_actions", a.post_actions, "bad action post_action"); !s) return Fail(s.error());
  LValue cue = e->RawGetString("cue");
  if (!cue.IsNil()) {
    if (!cue.IsTable()) return Fail(Bad("bad action cue"));
    auto c = ReadCue(cue.table());
    if (!c) return Fail(c.error());
    a.cue = std::move(*c);
  }
  // The list must be exactly {"text"}: a missing one and {"text", "image"} are both refused.
  // Checked last, so other faults in the entry are reported first. Elements that are not strings
  // were already skipped by StringsOf.
  if (a.accepts != std::vector<std::string>{"text"}) return Fail(Bad("Lua Actions accept text only"));
  return a;
}

Result<std::vector<plugin::ActionSpec>> ReadActions(const LTable* t) {
  std::vector<plugin::ActionSpec> out;
  LValue v = t->RawGetString("actions");
  // A missing list is no error; the plug-in then loads with no actions.
  if (!v.IsTable()) return out;
  const LTable* list = v.table();
  for (int64_t i = 1, n = list->Len(); i <= n; ++i) {
    auto a = ReadAction(list->RawGetInt(i));
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// Two absent values are equal, but an absent one differs from a present one even if that holds
// nothing but defaults.
bool SameMatch(const std::optional<plugin::ActionCueMatch>& a, const std::optional<plugin::ActionCueMatch>& b) {
  if (!a || !b) return !a && !b;
  return a->required_tags == b->required_tags && a->regex == b->regex && a->min_bytes == b->min_bytes &&
         a->max_bytes == b->max_bytes && a->mime == b->mime;
}

bool SameCue(const std::optional<plugin::ActionCueSpec>& a, const std::optional<plugin::ActionCueSpec>& b) {
  if (!a || !b) return !a && !b;
  return a->origins == b->origins && a->priority == b->priority && SameMatch(a->match, b->match);
}

// Actions are compared by position, so the same ones in another order count as a change. The
// effect is compared as plugin::Effect gives it, not as the raw field.
bool SameActions(const std::vector<plugin::ActionSpec>& a, const std::vector<plugin::ActionSpec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.id != y.id || x.title != y.title || x.icon != y.icon || x.accepts != y.accepts ||
        plugin::Effect(x) != plugin::Effect(y) || x.placements != y.placements || x.post_actions != y.post_actions ||
        !SameCue(x.cue, y.cue))
      return false;
  }
  return true;
}

// The actions come from the caller: New passes those the script returned, NewUnloaded an empty
// list.
plugin::Spec DerivedSpec(const Spec& d, std::vector<plugin::ActionSpec> actions) {
  plugin::Spec s;
  s.id = d.id;
  s.version = d.version;
  s.api_version = d.api_version;
  s.capabilities = d.capabilities;
  s.processor_stage = d.processor_stage;
  s.actions = std::move(actions);
  return s;
}

}  // namespace

// ---- loading ----------------------------------------------------------------------

namespace {

// tbl refers to an object inside sb, so the two must travel together, and tbl must not be used
// once sb is closed.
struct LoadResult {
  std::unique_ptr<luavm::Sandbox> sb;
  LValue tbl;
  std::vector<plugin::ActionSpec> actions;
};

// Runs the declared source in a fresh sandbox and checks the table it
// returns; every failure closes the new interpreter.
Result<LoadResult> Load(const Context& ctx, const Spec& d, const luavm::Limits& limits) {
  LoadResult r;
  r.sb = luavm::NewSandbox(limits);
  auto fail = [&](Error e) -> Result<LoadResult> {
    r.sb->Close();
    return Fail(std::move(e));
  };
  // By Lua's convention a leading "=" makes the rest of the chunk name appear as it stands in
  // messages.
  auto fn = r.sb->Compile(d.source, "=" + d.id);
  if (!fn) return fail(Staged(Categorize(fn.error()), "the script does not compile"));
  auto out = r.sb->Call(ctx, *fn, 1, {});
  if (!out) return fail(Staged(Categorize(out.error()), "the script failed as it loaded"));
  LValue tbl = (*out)[0];
  if (!tbl.IsTable()) return fail(Bad("script must return the plugin table"));
  r.sb->Pin(tbl);
  r.tbl = tbl;
  if (!MatchesDeclaration(tbl.table(), d)) return fail(Bad("plugin table does not match its declaration"));
  // Without the declared capability an actions table in the script is not read, so mistakes in it
  // do not stop the load.
  if (Has(d.capabilities, "action")) {
    auto actions = ReadActions(tbl.table());
    if (!actions) return fail(actions.error());
    r.actions = std::move(*actions);
  }
  return r;
}

}  // namespace

// ---- the object and its mix-ins ---------------------------------------------------

class ProcM : public plugin::Processor {
 public:
  Status Process(const Context& ctx, plugin::ProcessContext& pc) override { return b_->CallProcess(ctx, pc); }

 protected:
  // Null until the constructor of Composite binds it. The mix-in does not derive from LuaPlugin,
  // so it needs this pointer to reach the object it is part of.
  LuaPlugin* b_ = nullptr;
};

class ActM : public plugin::Actor {
 public:
  Status Run(const Context& ctx, plugin::ActionContext& ac) override { return a_->CallRun(ctx, ac); }

 protected:
  LuaPlugin* a_ = nullptr;
};

class ObsM : public plugin::Observer {
 public:
  Status OnEvent(const Context& ctx, const plugin::Event& ev) override { return o_->CallOnEvent(ctx, ev); }

 protected:
  LuaPlugin* o_ = nullptr;
};

namespace {

// Derives from just the mix-ins it is given, so the object is a Processor, an Actor or an Observer
// only where its declaration says so.
template <class... M>
class Composite final : public LuaPlugin, public M... {
 public:
  Composite(Spec spec, luavm::Limits limits, plugin::Spec pspec, Script script)
      : LuaPlugin(std::move(spec), limits, std::move(pspec), std::move(script)) {
    (Bind(static_cast<M*>(this)), ...);
  }

 private:
  // The argument type selects the mix-in whose pointer is set. Members of a template are compiled
  // only when used, so this one may name b_ even though a Composite without ProcM has no such
  // member.
  void Bind(ProcM*) { this->b_ = this; }
  void Bind(ActM*) { this->a_ = this; }
  void Bind(ObsM*) { this->o_ = this; }
};

}  // namespace

LuaPlugin::LuaPlugin(Spec spec, luavm::Limits limits, plugin::Spec pspec, Script script)
    : limits_(limits), pspec_(std::move(pspec)), host_(std::make_shared<HostCell>()) {
  base::MutexLock l(mu_);
  spec_ = std::move(spec);
  cur_ = std::move(script);
}

// Closes the interpreter without calling the script's own close function; that happens in Close.
LuaPlugin::~LuaPlugin() {
  base::MutexLock l(mu_);
  if (cur_.sb) cur_.sb->Close();
}

// Needs no lock: pspec_ is set in the constructor and stays as it is across reloads, which refuse
// changed actions.
plugin::Spec LuaPlugin::GetSpec() const { return pspec_; }

std::string LuaPlugin::Source() const {
  base::MutexLock l(mu_);
  return spec_.source;
}

// The caller holds mu_. Results of the script function are not asked for; only success or failure
// counts.
Status LuaPlugin::CallLocked(Script& s, const Context& ctx, std::string_view name, const std::vector<LValue>& args) {
  if (s.dead) return Fail(ErrUnavailable);
  LValue fn = s.tbl.table()->RawGetString(name);
  // Every callback is optional: a script without this function succeeds without running anything.
  if (!fn.IsFunction()) return Ok();
  auto r = s.sb->Call(ctx, fn, 0, args);
  if (!r) {
    // Any failure ends the script, a cancelled or timed-out call included, since it may have
    // stopped halfway through changing its own state.
    s.dead = true;
    return Fail(Categorize(r.error()));
  }
  return Ok();
}

Status LuaPlugin::InitLocked(Script& s, const Context& ctx, const plugin::Config& cfg) {
  if (s.dead) return Fail(ErrUnavailable);
  LState* L = s.sb->state();
  // With a null configuration the script still gets an empty table, so that it can look up fields
  // without testing for nil first.
  LValue conf = LValue::Object(L->NewTable());
  if (!cfg.is_null()) {
    auto c = ToLua(L, cfg, 0);
    if (!c) return Fail(plugin::kInvalidConfig);
    conf = *c;
  }
  return CallLocked(s, ctx, "init", {HostTable(L, host_), conf});
}

// The script's close function runs only if start had succeeded and no call has failed since. Its
// own failure is ignored, because the interpreter is closed in any case.
void LuaPlugin::CloseLocked(Script& s, const Context& ctx) {
  if (s.started && !s.dead) (void)CallLocked(s, ctx, "close", {});
  s.started = false;
  s.dead = true;
  if (s.sb) s.sb->Close();
}

Status LuaPlugin::Init(const Context& ctx, plugin::Host& host, const plugin::Config& config) {
  base::MutexLock l(mu_);
  // Only the address is kept, so the host must stay alive for as long as the script may call it,
  // or until Revive sets another.
  host_->host = &host;
  cfg_ = config;
  return InitLocked(cur_, ctx, cfg_);
}

Status LuaPlugin::Start(const Context& ctx) {
  base::MutexLock l(mu_);
  auto s = CallLocked(cur_, ctx, "start", {});
  // A script without a start function counts as started too, because CallLocked reports success
  // for it.
  if (s) cur_.started = true;
  return s;
}

Status LuaPlugin::Close(const Context& ctx) {
  base::MutexLock l(mu_);
  CloseLocked(cur_, ctx);
  return Ok();
}

Status LuaPlugin::Reload(const Context& ctx, const std::string& source, const plugin::Config& config,
                         const std::function<Status()>& commit) {
  base::MutexLock l(mu_);
  // Without a commit function the config argument is ignored and the stored one is used again. The
  // new script is started only if the current one was; a script that died after its start still
  // counts.
  return ReloadLocked(ctx, source, commit ? config : cfg_, commit, cur_.started);
}

Status LuaPlugin::Revive(const Context& ctx, plugin::Host& host, const std::string& source,
                         const plugin::Config& config, const std::function<Status()>& commit) {
  base::MutexLock l(mu_);
  if (!cur_.dead) return Fail(Bad("the plugin is running"));
  host_->host = &host;
  // Always starts the new script: Close resets started, so the old flag would not tell whether the
  // plug-in should run.
  return ReloadLocked(ctx, source, config, commit, true);
}

Status LuaPlugin::ReloadLocked(const Context& ctx, const std::string& source, const plugin::Config& cfg,
                               const std::function<Status()>& commit, bool start) {
  // Works on copies, so the current script, its source and its configuration are untouched until
  // everything that can fail has succeeded. An empty source means running the present one again.
  Spec next_spec = spec_;
  if (!source.empty()) next_spec.source = source;
  plugin::Config next_cfg = cfg;
  auto loaded = Load(ctx, next_spec, limits_);
  if (!loaded) return Fail(loaded.error());
  Script next{std::move(loaded->sb), loaded->tbl, false, false};
  // Closing a script that is being replaced or dropped must not be cut
  // short by the caller's cancellation.
  Context detached = Context::BackgroundWithClock(ctx.clock());
  if (auto s = PrepareLocked(next, loaded->actions, ctx, next_cfg, commit, start); !s) {
    // Also runs the new script's close function if its start had succeeded, for example when
    // commit is what failed.
    CloseLocked(next, detached);
    return s;
  }
  // The old script closes only now, after the new one has started, so for a short time both are
  // started.
  if (cur_.started && !cur_.dead) (void)CallLocked(cur_, detached, "close", {});
  if (cur_.sb) cur_.sb->Close();
  cur_.sb = std::move(next.sb);
  cur_.tbl = next.tbl;
  cur_.started = next.started;
  // This is what brings a dead plug-in back: calls are accepted again from here on.
  cur_.dead = false;
  cfg_ = std::move(next_cfg);
  spec_.source = std::move(next_spec.source);
  return Ok();
}

Status LuaPlugin::PrepareLocked(Script& next, const std::vector<plugin::ActionSpec>& actions, const Context& ctx,
                                const plugin::Config& cfg, const std::function<Status()>& commit, bool start) {
  // The host may already hold the spec with the old actions, and pspec_ does not change, so a
  // script with other actions would no longer agree with it.
  if (!SameActions(actions, pspec_.actions)) return Fail(Bad("actions cannot change on reload"));
  if (auto s = InitLocked(next, ctx, cfg); !s) return s;
  if (start) {
    if (auto s = CallLocked(next, ctx, "start", {}); !s) return s;
    next.started = true;
  }
  // Last point at which cancellation stops the exchange. A script's callbacks may all be absent,
  // so no earlier step need have noticed it.
  if (auto e = ctx.Err()) return Fail(*e);
  // Runs last because no later step of the reload returns an error: what commit has made permanent
  // always matches the script that is put in place. It runs with mu_ held and must not call this
  // object's locking methods.
  if (commit) return commit();
  return Ok();
}

// ---- capability calls -------------------------------------------------------------

Status LuaPlugin::CallProcess(const Context& ctx, plugin::ProcessContext& pc) {
  base::MutexLock l(mu_);
  // Checked before the table is read, as a dead script's interpreter may already be closed.
  if (cur_.dead) return Fail(ErrUnavailable);
  // Saves building the item and policy tables for a script that has no use for them.
  if (!cur_.tbl.table()->RawGetString("process").IsFunction()) return Ok();
  LState* L = cur_.sb->state();
  auto cell = std::make_shared<CallCell>();
  cell->pc = &pc;
  LValue c = NewCell(L, cell);
  LTable* t = L->NewTable(0, 8);
  Set(L, t, "event", L->Str(pc.Event()));
  Set(L, t, "item", ItemTable(L, pc.GetItem()));
  Set(L, t, "policy", PolicyTable(L, pc.GetPolicy()));
  Set(L, t, "add_tag", Fn(L, CtxAddTag, c));
  Set(L, t, "remove_tag", Fn(L, CtxRemoveTag, c));
  Set(L, t, "set_persist", Fn(L, CtxSetPersist, c));
  Set(L, t, "set_sync", Fn(L, CtxSetSync, c));
  Set(L, t, "set_expire", Fn(L, CtxSetExpire, c));
  Status s = CallLocked(cur_, ctx, "process", {LValue::Object(t)});
  // Done whether or not the call succeeded. The script may have stored the table, and pc is valid
  // only until this method returns to its caller.
  cell->live = false;
  cell->pc = nullptr;
  return s;
}

Status LuaPlugin::CallRun(const Context& ctx, plugin::ActionContext& ac) {
  base::MutexLock l(mu_);
  if (cur_.dead) return Fail(ErrUnavailable);
  if (!cur_.tbl.table()->RawGetString("run_action").IsFunction()) return Ok();
  LState* L = cur_.sb->state();
  auto cell = std::make_shared<CallCell>();
  cell->ac = &ac;
  // Kept as a copy, so that a notification carries the context of this Run call.
  cell->ctx = ctx;
  cell->host = host_;
  LValue c = NewCell(L, cell);
  LTable* t = L->NewTable(0, 6);
  Set(L, t, "action", L->Str(ac.Action()));
  Set(L, t, "item", ItemTable(L, ac.GetItem()));
  Set(L, t, "set_text", Fn(L, CtxSetText, c));
  Set(L, t, "open_url", Fn(L, CtxOpenURL, c));
  Set(L, t, "set_notice", Fn(L, CtxSetNotice, c));
  Set(L, t, "notify", Fn(L, CtxNotify, c));
  Status s = CallLocked(cur_, ctx, "run_action", {LValue::Object(t)});
  cell->live = false;
  cell->ac = nullptr;
  return s;
}

Status LuaPlugin::CallOnEvent(const Context& ctx, const plugin::Event& ev) {
  base::MutexLock l(mu_);
  if (cur_.dead) return Fail(ErrUnavailable);
  if (!cur_.tbl.table()->RawGetString("on_event").IsFunction()) return Ok();
  LState* L = cur_.sb->state();
  // Holds plain values only, with no functions, so there is no cell to switch off afterwards.
  LTable* t = L->NewTable(0, 3);
  Set(L, t, "kind", L->Str(ev.kind));
  Set(L, t, "item_id", L->Str(ev.item_id));
  Set(L, t, "at_ms", LValue::Number(static_cast<double>(ev.at_ms)));
  return CallLocked(cur_, ctx, "on_event", {LValue::Object(t)});
}

// ---- construction -----------------------------------------------------------------

namespace {

template <class... M, class S>
std::shared_ptr<LuaPlugin> Make(const Spec& spec, const luavm::Limits& limits, plugin::Spec pspec, S&& script) {
  return std::make_shared<Composite<M...>>(spec, limits, std::move(pspec), std::forward<S>(script));
}

}  // namespace

// Base classes are fixed at compile time, so each of the eight combinations is a class of its own.
// Larger sets are tested first, because a plain test for p would also catch p with a or o.
// Capabilities with other names have no effect here.
std::shared_ptr<LuaPlugin> LuaPlugin::Compose(const Spec& spec, const luavm::Limits& limits, plugin::Spec pspec,
                                              Script&& script) {
  bool p = Has(spec.capabilities, "processor"), a = Has(spec.capabilities, "action"),
       o = Has(spec.capabilities, "observer");
  if (p && a && o) return Make<ProcM, ActM, ObsM>(spec, limits, std::move(pspec), std::move(script));
  if (p && a) return Make<ProcM, ActM>(spec, limits, std::move(pspec), std::move(script));
  if (p && o) return Make<ProcM, ObsM>(spec, limits, std::move(pspec), std::move(script));
  if (p) return Make<ProcM>(spec, limits, std::move(pspec), std::move(script));
  if (a && o) return Make<ActM, ObsM>(spec, limits, std::move(pspec), std::move(script));
  if (a) return Make<ActM>(spec, limits, std::move(pspec), std::move(script));
  if (o) return Make<ObsM>(spec, limits, std::move(pspec), std::move(script));
  // Reached through NewUnloaded only, since New refuses a declaration with none of the three.
  return Make<>(spec, limits, std::move(pspec), std::move(script));
}

Result<std::shared_ptr<LuaPlugin>> New(const Spec& spec, const luavm::Limits& limits) {
  auto loaded = Load(Context::Background(), spec, limits);
  if (!loaded) return Fail(loaded.error());
  // Tested after the load, so an error in the script is reported before this one. No plug-in owns
  // the interpreter yet, which is why it is closed here.
  if (!Has(spec.capabilities, "processor") && !Has(spec.capabilities, "action") &&
      !Has(spec.capabilities, "observer")) {
    loaded->sb->Close();
    return Fail(Error::New("lua plugin: needs processor, action or observer"));
  }
  LuaPlugin::Script script{std::move(loaded->sb), loaded->tbl, false, false};
  return LuaPlugin::Compose(spec, limits, DerivedSpec(spec, std::move(loaded->actions)), std::move(script));
}

// Makes the object without running the source, so its script has no interpreter. The destructor,
// CloseLocked and ReloadLocked test sb for this case.
std::shared_ptr<LuaPlugin> NewUnloaded(const Spec& spec, const luavm::Limits& limits) {
  return LuaPlugin::Compose(spec, limits, DerivedSpec(spec, {}), LuaPlugin::Script{});
}

}  // namespace kivo::luaplugin
