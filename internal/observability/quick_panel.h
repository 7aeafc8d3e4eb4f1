// Quick Panel samples: one measurement of the desktop's pop-up history
// picker (how it opened and how fast, which action ran with what result,
// how a search, a preview or a whole session went). Every text field is
// drawn from a fixed vocabulary, so a sample carries no clipboard content.
//
// The controller validates each sample again on receipt, writes it as a
// "desktop.quick_panel" debug line while the local level is "debug", and
// queues it to the metrics generation, which records it into the ten
// "kivo.quick_panel.*" instruments of its event.
//
// Thread-safety: ValidateQuickPanelSample and QuickPanelLineFields are
// pure; a QuickPanelInstruments set is touched by its generation's export
// task only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/observability/instruments.h"
#include "internal/observability/log_filter.h"

namespace kivo::observability {

struct QuickPanelSample {
  std::string event;  // "event", required
  std::string trigger, warmth, action, milestone, stage, kind, result, code, reason, outcome, mode, content_kind;
  std::optional<bool> used_search, used_filter;
  std::optional<double> duration_seconds;
  std::string placement_mode, placement_fallback;
};

// The vocabulary of every field, then the event's own requirements; fills
// an empty code of "open_attempt" or reason of "action_result" with "none"
// where the result allows only that.
bool ValidateQuickPanelSample(QuickPanelSample& s);

// The fields of the debug line of a validated sample: `event`, the string
// fields that are set, the two flags when present and `duration_ms` (whole
// milliseconds, half away from zero) when a duration is.
std::map<std::string, LineValue> QuickPanelLineFields(const QuickPanelSample& s);

class QuickPanelInstruments {
 public:
  explicit QuickPanelInstruments(const AddInstrument& add);
  // One validated sample, on the instruments of its event.
  void Record(const QuickPanelSample& s);

 private:
  Instrument *open_attempts_, *open_duration_, *open_stage_duration_, *open_slow_, *action_results_,
      *action_duration_, *sessions_, *session_duration_, *search_duration_, *preview_duration_;
};

}  // namespace kivo::observability
