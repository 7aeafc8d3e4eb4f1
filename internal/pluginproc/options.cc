#include "internal/pluginproc/options.h"

namespace kivo::pluginproc {

Options Fill(Options o) {
  using namespace std::chrono;
  auto def = [](Duration& d, Duration v) {
    if (d <= Duration::zero()) d = v;
  };
  def(o.process_timeout, milliseconds(200));
  def(o.send_timeout, minutes(10));
  def(o.action_timeout, seconds(10));
  def(o.stop_timeout, seconds(5));
  def(o.cancel_grace, seconds(1));
  def(o.start_timeout, seconds(5));
  def(o.restart_window, seconds(60));
  def(o.kill_wait, seconds(2));
  if (o.backoff.empty()) o.backoff = {seconds(1), seconds(2), seconds(4)};
  if (o.max_restarts <= 0) o.max_restarts = 3;
  if (o.max_action_bytes <= 0 || o.max_action_bytes > kMaxActionBytes) o.max_action_bytes = kMaxActionBytes;
  if (!o.clock) o.clock = &runtime::SystemClock();
  return o;
}

}  // namespace kivo::pluginproc
