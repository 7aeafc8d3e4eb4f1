// Feedback while kivo waits: a spinner for waits without a measure and a
// redrawn progress line for work with one. Both draw on standard error and
// only when it is styled (a terminal, NO_COLOR empty, TERM not "dumb"); on a
// pipe the spinner prints its label once as a plain line and the progress
// line prints nothing, so redirected output stays clean.
//
// Thread-safety: a ProgressLine may be updated from several threads (mu_
// serialises drawing); a Spinner's drawing runs on its own thread and Stop
// synchronises with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/signal.h"

namespace kivo::cli {

// 1023 B, 1.00 KiB, 1.00 MiB, 1.00 GiB (units of 1024; negative counts 0).
std::string HumanBytes(int64_t n);

// Where feedback goes: a writer of whole draws (one write per draw).
using DrawFn = std::function<void(std::string_view)>;
DrawFn StderrDraw();

class Spinner {
 public:
  // Starts drawing at once when `styled`, else prints "label\n" once.
  Spinner(std::string label, bool styled, DrawFn draw, runtime::Duration tick = std::chrono::milliseconds(90));
  ~Spinner() { Stop(); }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  // Erases the line and ends the drawing; later calls do nothing.
  void Stop();

 private:
  DrawFn draw_;
  runtime::Signal stop_;
  std::thread task_;
};

// Standard-error spinner following the process's styled flag.
std::unique_ptr<Spinner> StartSpinner(std::string label);

class ProgressLine {
 public:
  // `clock` decides the 80 ms redraw throttle (tests use a fake one).
  ProgressLine(bool interactive, DrawFn draw, runtime::Clock& clock = runtime::SystemClock());
  void Update(std::string_view label, int64_t sent, int64_t total) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  void DrawLocked() REQUIRES(mu_);

  const bool interactive_;
  DrawFn draw_;
  runtime::Clock& clock_;
  base::Mutex mu_;
  std::string label_ GUARDED_BY(mu_);
  int64_t sent_ GUARDED_BY(mu_) = 0;
  int64_t total_ GUARDED_BY(mu_) = 0;
  int frame_ GUARDED_BY(mu_) = 0;
  bool active_ GUARDED_BY(mu_) = false;
  runtime::TimePoint last_draw_ GUARDED_BY(mu_){};
};

}  // namespace kivo::cli
