#include "internal/runtime/context.h"

#include <atomic>
#include <map>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/runtime/timer_queue.h"

namespace kivo::runtime {

// One node per context. A child holds its parent strongly (the parent's end
// must still reach it even when nobody else holds the parent); the parent
// reaches the child only through a weak callback registration, which the
// child drops when it ends or dies, so long-lived parents do not collect
// dead children.
struct Context::Node {
  Node(Clock* c, std::optional<TimePoint> dl, bool can_end, std::shared_ptr<Node> p)
      : clock(c), deadline(dl), cancelable(can_end), parent(std::move(p)) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Ends the context with the first reason given; later calls do nothing.
  void End(const Error& e, const Error& c) EXCLUDES(mu);
  // Ends this context for the reason its (ended) parent `p` gave.
  void EndFromParent(Node& p) EXCLUDES(mu);
  // Adds a callback; runs it at once (and returns an empty handle) when the
  // context has already ended.
  Registration Register(const std::shared_ptr<Node>& self, std::function<void()> fn) EXCLUDES(mu);
  void Unregister(uint64_t id) EXCLUDES(mu);
  void RunCallbacks() EXCLUDES(mu);

  Clock* const clock;
  const std::optional<TimePoint> deadline;
  const bool cancelable;  // false for the Background roots: they never end
  const std::shared_ptr<Node> parent;

  mutable base::Mutex mu;
  base::CondVar cv;  // signalled when the context ends and after each callback
  std::atomic<bool> done_flag{false};
  bool done GUARDED_BY(mu) = false;
  // Threads in Wait / WaitFor, or dropping a registration whose callback runs.
  size_t waiters GUARDED_BY(mu) = 0;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<Error> cause GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  // The callback being run by End, so that unregistering it from another
  // thread waits for it to finish (as std::stop_callback does): after a
  // Registration is gone, its callback is guaranteed not to be running.
  uint64_t running_id GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);
  std::optional<std::stop_source> stop GUARDED_BY(mu);
  Registration parent_reg GUARDED_BY(mu);  // declared after `parent`: destroyed first
  std::shared_ptr<Timer> timer GUARDED_BY(mu);
};

Context::Node::~Node() {
  // Nobody can observe this context any more; release the clock's hold on
  // the deadline callback. parent_reg unregisters from the parent itself.
  if (timer) timer->Stop();
}

void Context::Node::End(const Error& e, const Error& c) {
  Registration detach;
  std::shared_ptr<Timer> t;
  std::optional<std::stop_source> src;
  {
    base::MutexLock l(mu);
    if (done) return;
    done = true;
    done_flag.store(true, std::memory_order_release);
    err = e;
    cause = c;
    detach = std::move(parent_reg);
    t = std::move(timer);
    src = stop;
    cv.SignalAll();
  }
  if (t) t->Stop();
  detach = Registration();
  if (src) src->request_stop();
  RunCallbacks();
}

void Context::Node::EndFromParent(Node& p) {
  std::optional<Error> e, c;
  {
    base::MutexLock l(p.mu);
    e = p.err;
    c = p.cause;
  }
  if (e && c) End(*e, *c);
}

void Context::Node::RunCallbacks() {
  for (;;) {
    std::function<void()> fn;
    {
      base::MutexLock l(mu);
      if (callbacks.empty()) return;
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    fn = nullptr;  // captured state goes before waiters are released
    base::MutexLock l(mu);
    running_id = 0;
    cv.SignalAll();
  }
}

Context::Registration Context::Node::Register(const std::shared_ptr<Node>& self, std::function<void()> fn) {
  if (!cancelable) return Registration();
  {
    base::MutexLock l(mu);
    if (!done) {
      Registration r;
      r.id_ = next_id++;
      r.node_ = self;
      callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return Registration();
}

void Context::Node::Unregister(uint64_t id) {
  // Destroyed after mu is released (locals go in reverse order): the
  // callback may own the last handle of a child context, whose destruction
  // unregisters from this very node.
  std::function<void()> doomed;
  base::MutexLock l(mu);
  if (auto it = callbacks.find(id); it != callbacks.end()) {
    doomed = std::move(it->second);
    callbacks.erase(it);
    return;
  }
  ++waiters;
  while (running_id == id && running_thread != std::this_thread::get_id()) cv.Wait(mu);
  --waiters;
}

Context::Registration::~Registration() {
  if (auto n = std::static_pointer_cast<Node>(node_.lock())) n->Unregister(id_);
}

Context::Registration::Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {
  o.node_.reset();
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (auto n = std::static_pointer_cast<Node>(node_.lock())) n->Unregister(id_);
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.node_.reset();
    o.id_ = 0;
  }
  return *this;
}

namespace {

using NodePtr = std::shared_ptr<Context::Node>;

// Links a new child to its parent so the parent's end reaches it.
void Attach(const NodePtr& child) {
  const NodePtr& p = child->parent;
  if (!p || !p->cancelable) return;
  std::weak_ptr<Context::Node> w = child;
  auto reg = p->Register(p, [w, raw = p.get()] {
    if (auto c = w.lock()) c->EndFromParent(*raw);
  });
  Context::Registration drop;  // destroyed after the child's lock is released
  base::MutexLock l(child->mu);
  if (child->done) {
    drop = std::move(reg);
  } else {
    child->parent_reg = std::move(reg);
  }
}

CancelFunc CancelOf(const NodePtr& n) {
  // Weak: a cancel function stored inside something the context owns (an
  // OnDone callback, say) must not keep the context alive forever.
  return [w = std::weak_ptr<Context::Node>(n)] {
    if (auto n = w.lock()) {
      Error e = Error::Of(kCanceled);
      n->End(e, e);
    }
  };
}

}  // namespace

Context Context::Background() {
  static const NodePtr* root =
      new NodePtr(std::make_shared<Node>(&SystemClock(), std::nullopt, false, nullptr));
  return Context(*root, nullptr);
}

Context Context::BackgroundWithClock(Clock& clock) {
  return Context(std::make_shared<Node>(&clock, std::nullopt, false, nullptr), nullptr);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>(parent.node_->clock, parent.node_->deadline, true, parent.node_);
  Attach(n);
  auto cancel = CancelOf(n);
  return {Context(std::move(n), parent.values_), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> Context::WithCancelCause(const Context& parent) {
  auto n = std::make_shared<Node>(parent.node_->clock, parent.node_->deadline, true, parent.node_);
  Attach(n);
  CancelCauseFunc cancel = [w = std::weak_ptr<Node>(n)](const Error& cause) {
    if (auto n = w.lock()) n->End(Error::Of(kCanceled), cause);
  };
  return {Context(std::move(n), parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline,
                                                     Clock* clock) {
  const NodePtr& p = parent.node_;
  Clock* c = clock ? clock : p->clock;
  // A parent on the same clock that ends no later needs no timer of ours.
  if (c == p->clock && p->deadline && *p->deadline <= deadline) return WithCancel(parent);

  auto n = std::make_shared<Node>(c, deadline, true, p);
  Attach(n);
  auto cancel = CancelOf(n);
  const Duration left = deadline - c->Now();
  if (left <= Duration::zero()) {
    Error e = Error::Of(kDeadlineExceeded);
    n->End(e, e);
    return {Context(std::move(n), parent.values_), std::move(cancel)};
  }
  auto t = c->AfterFunc(left, [w = std::weak_ptr<Node>(n)] {
    if (auto n = w.lock()) {
      Error e = Error::Of(kDeadlineExceeded);
      n->End(e, e);
    }
  });
  bool keep;
  {
    base::MutexLock l(n->mu);
    keep = !n->done;
    if (keep) n->timer = t;
  }
  if (!keep) t->Stop();
  return {Context(std::move(n), parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout, Clock* clock) {
  Clock* c = clock ? clock : parent.node_->clock;
  return WithDeadline(
      parent, c->Now() + std::chrono::duration_cast<TimePoint::duration>(internal::ClampWait(timeout)), c);
}

struct Context::ValueEntry {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueEntry> next;
};

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return Context(parent.node_,
                 std::make_shared<const ValueEntry>(ValueEntry{key, std::move(value), parent.values_}));
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const ValueEntry* e = values_.get(); e; e = e->next.get()) {
    if (e->key == key) return e->value;
  }
  return nullptr;
}

bool Context::Done() const { return node_->done_flag.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  base::MutexLock l(node_->mu);
  return node_->err;
}

std::optional<Error> Context::Cause() const {
  base::MutexLock l(node_->mu);
  return node_->cause;
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

Clock& Context::clock() const { return *node_->clock; }

void Context::Wait() const {
  base::MutexLock l(node_->mu);
  ++node_->waiters;
  while (!node_->done) node_->cv.Wait(node_->mu);
  --node_->waiters;
}

bool Context::WaitFor(Duration d) const {
  const auto until = std::chrono::steady_clock::now() + internal::ClampWait(d);
  base::MutexLock l(node_->mu);
  ++node_->waiters;
  while (!node_->done) {
    if (std::chrono::steady_clock::now() >= until) {
      --node_->waiters;
      return false;
    }
    node_->cv.WaitUntil(node_->mu, until);
  }
  --node_->waiters;
  return true;
}

size_t Context::Waiters() const {
  base::MutexLock l(node_->mu);
  return node_->waiters;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  return node_->Register(node_, std::move(fn));
}

size_t Context::PendingCallbacks() const {
  base::MutexLock l(node_->mu);
  return node_->callbacks.size();
}

std::stop_token Context::StopToken() const {
  if (!node_->cancelable) return std::stop_token();  // stop_possible() is false: it never ends
  std::stop_source src;
  bool ended;
  {
    base::MutexLock l(node_->mu);
    if (!node_->stop) node_->stop.emplace();
    src = *node_->stop;
    ended = node_->done;
  }
  // End requests the stop for a source that existed when it ran; one made
  // afterwards is requested here (a second request is harmless).
  if (ended) src.request_stop();
  return src.get_token();
}

}  // namespace kivo::runtime
