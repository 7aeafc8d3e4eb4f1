// A mark-and-sweep collector for one state family, run between calls.
#include <deque>
#include <unordered_set>

#include "internal/luavm/state.h"

namespace kivo::luavm {

size_t ObjectBytes(const GcObject* o) {
  // Each object also owns its entry in a collection's work list, so that
  // collecting a heap at its cap stays within the cap.
  return ObjectOwnBytes(o) + sizeof(GcObject*);
}

size_t ObjectOwnBytes(const GcObject* o) {
  constexpr size_t kBlock = kBlockOverhead;
  switch (o->gc_type) {
    case LValueType::kString: {
      const auto* s = static_cast<const LString*>(o);
      // Short strings live inside the object.
      return sizeof(LString) + kBlock + (s->s().capacity() > 15 ? s->s().capacity() + 1 + kBlock : 0);
    }
    case LValueType::kTable:
      return static_cast<const LTable*>(o)->Bytes();
    case LValueType::kFunction: {
      const auto* f = static_cast<const LFunction*>(o);
      return sizeof(LFunction) + kBlock + (f->upvalues.empty() ? 0 : f->upvalues.capacity() * sizeof(Upvalue*) + kBlock);
    }
    case LValueType::kUserData:
      return sizeof(LUserData) + kBlock + static_cast<const LUserData*>(o)->owned_bytes;
    case LValueType::kThread: {
      const auto* th = static_cast<const LState*>(o);
      return sizeof(LState) + static_cast<size_t>(th->reg.Capacity()) * sizeof(LValue) +
             static_cast<size_t>(th->stack.capacity()) * sizeof(CallFrame);
    }
    default:
      return sizeof(Upvalue) + kBlock;
  }
}

size_t LState::CollectGarbage(const std::vector<LValue>& extra) {
  // Marking uses an explicit work list: object graphs (long linked lists of
  // tables) can be far deeper than the machine stack.
  // A deque grows without copying what it holds: the list can reach one
  // entry per object, and a doubling vector would briefly hold twice that.
  std::deque<GcObject*> work;
  std::unordered_set<const FunctionProto*> seen_protos;
  auto mark_obj = [&work](GcObject* o) {
    if (o != nullptr && !o->gc_mark) {
      o->gc_mark = true;
      work.push_back(o);
    }
  };
  auto mark = [&](const LValue& v) {
    if (v.IsObject()) mark_obj(v.gc());
  };
  // Every state of the family that is running or owns the family is a
  // root; a suspended thread lives while something refers to it.
  mark_obj(G->owner);
  mark_obj(this);
  mark_obj(G->main_thread);
  mark_obj(G->current_thread);
  mark_obj(G->registry);
  mark_obj(G->global);
  for (const LValue& mt : G->builtin_mts) mark(mt);
  for (const LValue& v : extra) mark(v);

  while (!work.empty()) {
    GcObject* o = work.back();
    work.pop_back();
    switch (o->gc_type) {
      case LValueType::kTable: {
        auto* t = static_cast<LTable*>(o);
        mark(t->metatable);
        for (const LValue& v : t->array()) mark(v);
        t->ForEachNode([&](const LValue& k, const LValue& v) {
          mark(k);
          mark(v);
        });
        break;
      }
      case LValueType::kFunction: {
        auto* f = static_cast<LFunction*>(o);
        mark_obj(f->env);
        for (Upvalue* u : f->upvalues) mark_obj(u);
        // String constants live in the heap (adopted at load time) and may
        // be referenced from anywhere once loaded into a register.
        if (!f->is_g && f->proto && seen_protos.insert(f->proto.get()).second) {
          std::vector<const FunctionProto*> protos{f->proto.get()};
          while (!protos.empty()) {
            const FunctionProto* p = protos.back();
            protos.pop_back();
            for (const LValue& k : p->constants) mark(k);
            for (const auto& child : p->prototypes) {
              if (seen_protos.insert(child.get()).second) protos.push_back(child.get());
            }
          }
        }
        break;
      }
      case LValueType::kUserData: {
        auto* u = static_cast<LUserData*>(o);
        mark_obj(u->env);
        mark(u->metatable);
        break;
      }
      case LValueType::kNil: {  // an upvalue
        auto* u = static_cast<Upvalue*>(o);
        if (u->IsClosed()) {
          mark(u->value);
        } else {
          // An open upvalue reads its variable from a thread's stack.
          mark_obj(u->reg->owner());
        }
        break;
      }
      case LValueType::kThread: {
        auto* th = static_cast<LState*>(o);
        for (int i = 0; i < th->reg.Top(); i++) mark(th->reg.Get(i));
        for (int i = 0; i < th->stack.Sp(); i++) mark_obj(th->stack.At(i)->fn);
        for (Upvalue* u = th->uvcache; u != nullptr; u = u->next) mark_obj(u);
        mark_obj(th->env);
        mark_obj(th->parent);
        mark_obj(th->ev_index);
        mark_obj(th->ev_newindex);
        mark_obj(th->ev_call);
        for (const LValue& v : th->pinned_) mark(v);
        break;
      }
      default:
        break;
    }
  }

  size_t freed = 0;
  int64_t bytes = 0;
  GcObject** link = &G->heap;
  while (GcObject* o = *link) {
    if (o->gc_mark) {
      o->gc_mark = false;
      bytes += static_cast<int64_t>(ObjectBytes(o));
      link = &o->gc_next;
    } else {
      *link = o->gc_next;
      delete o;
      freed++;
    }
  }
  // The owning state is not on the heap, so the sweep did not clear it.
  if (G->owner != nullptr) G->owner->gc_mark = false;
  G->heap_objects -= freed;
  G->live_after_gc = G->heap_objects;
  G->heap_meter.used = bytes;
  G->bytes_after_gc = bytes;
  return freed;
}

}  // namespace kivo::luavm
