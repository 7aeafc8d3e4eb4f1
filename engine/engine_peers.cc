// The engine's side of the peer sync backends' host: the fields their
// pushed state reads, the identity, the roster, and the device component's
// peer recording and pairing proof.
#include "engine/engine.h"

namespace kivo::engine {

// Lets the peer backends reach engine state without touching Engine's members themselves. It holds
// a plain reference and owns nothing, so the engine must outlive it. Changing state is read under
// the engine's mu_.
class EnginePeerHost final : public PeerHost {
 public:
  explicit EnginePeerHost(Engine& e) : e_(e) {}
  // One hold of the lock covers all four fields, so the settings and the network state belong to
  // the same moment.
  PeerEngineView View() override {
    base::MutexLock l(e_.mu_);
    return PeerEngineView{e_.settings_.value, e_.net_gen_, e_.net_up_, e_.def_name_};
  }
  uint64_t NetworkGeneration() override {
    base::MutexLock l(e_.mu_);
    return e_.net_gen_;
  }
  RunGeneration RuntimeGeneration() override {
    base::MutexLock l(e_.mu_);
    return RunGeneration{e_.runtime_generation_.load(), e_.net_up_};
  }
  // Returned without the lock, as are the store and clock below; ident_ must already be set, since
  // it is dereferenced unchecked.
  const identity::Identity& Identity() override { return *e_.ident_; }
  Engine* Owner() override { return &e_; }
  store::Store& DB() override { return *e_.st_; }
  runtime::Clock& Clock() override { return e_.clock_; }
  Result<DeviceSlot::RecordedPeer> RecordPeer(std::string_view instance_id, std::span<const uint8_t> public_key,
                                              std::string_view reported_name, std::string_view address,
                                              PairMethod pair_method) override {
    return e_.slots_.devices->RecordPeer(instance_id, public_key, reported_name, address, {}, pair_method);
  }
  PairMethod PairUsedBy(std::string_view instance_id, std::span<const uint8_t> proof,
                        std::span<const uint8_t> transcript) override {
    return e_.slots_.devices->PairUsedBy(instance_id, proof, transcript);
  }
  void DeviceChanged(std::string_view device_id) override {
    // The reference is built before the lock is taken, and the span over it is valid only during
    // the commit call.
    const ObjectRef ref{"device", std::string(device_id)};
    base::MutexLock l(e_.mu_);
    e_.commitLocked(std::span<const ObjectRef>(&ref, 1), {kEventDevices});
  }
  void Logf(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) override {
    e_.hooks_.Logf(level, message, std::move(attrs));
  }
  void LogNamed(LogLevel level, std::string_view name, std::vector<LogAttr> attrs) override {
    e_.hooks_.LogNamed(level, name, std::move(attrs));
  }
  DeviceInfo LocalDeviceInfo() override { return e_.local_device_info_; }
  // Also true before the engine runs, unlike StartPeerWork, which wants the running state.
  bool DeviceCallsAdmitted() override {
    base::MutexLock l(e_.mu_);
    return e_.life_ == kLifecycleCreated || e_.life_ == kLifecycleRunning;
  }
  // The check and the count share one hold of mu_, so a stop flag set under that lock cannot slip
  // between them. True must be matched by one EndBackground; false has counted nothing.
  bool BeginBackground() override {
    base::MutexLock l(e_.mu_);
    if (e_.stop_req_ || e_.closing_) return false;
    e_.op_wg_.Add();
    return true;
  }
  void EndBackground() override { e_.op_wg_.Done(); }
  bool StopRequested() override {
    base::MutexLock l(e_.mu_);
    return e_.stop_req_;
  }
  SendView SendState() override {
    base::MutexLock l(e_.mu_);
    return SendView{e_.life_, e_.runtime_, e_.settings_.value, e_.send_ctx_};
  }
  // Counts in the same op_wg_ as background work, so each true result needs one EndPeerWork.
  bool StartPeerWork() override {
    base::MutexLock l(e_.mu_);
    if (e_.life_ != kLifecycleRunning) return false;
    e_.op_wg_.Add();
    return true;
  }
  void EndPeerWork() override { e_.op_wg_.Done(); }
  const Hooks& hooks() override { return e_.hooks_; }

 private:
  Engine& e_;
};

std::unique_ptr<PeerHost> NewEnginePeerHost(Engine& e) { return std::make_unique<EnginePeerHost>(e); }

}  // namespace kivo::engine
