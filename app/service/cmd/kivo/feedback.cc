#include "app/service/cmd/kivo/feedback.h"

#include <fmt/format.h>

#include <array>

#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {
namespace {

constexpr std::array<std::string_view, 10> kFrames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kEraseLine = "\r\x1b[2K";

}  // namespace

std::string HumanBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GiB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.2f} MiB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.2f} KiB", static_cast<double>(n) / 1024);
}

DrawFn StderrDraw() {
  return [](std::string_view s) {
    Write(stderr, s);
    std::fflush(stderr);
  };
}

Spinner::Spinner(std::string label, bool styled, DrawFn draw, runtime::Duration tick) : draw_(std::move(draw)) {
  if (!styled) {
    draw_(label + "\n");
    return;
  }
  task_ = std::thread([this, label = std::move(label), tick] {
    for (size_t frame = 0;; ++frame) {
      draw_(fmt::format("{}{} {}", kEraseLine, Styled(Style::kAccent, kFrames[frame % 10], true), label));
      if (stop_.WaitFor(tick)) break;
    }
    draw_(kEraseLine);
  });
}

void Spinner::Stop() {
  stop_.Fire();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<Spinner> StartSpinner(std::string label) {
  return std::make_unique<Spinner>(std::move(label), StderrStyled(), StderrDraw());
}

ProgressLine::ProgressLine(bool interactive, DrawFn draw, runtime::Clock& clock)
    : interactive_(interactive), draw_(std::move(draw)), clock_(clock) {}

void ProgressLine::Update(std::string_view label, int64_t sent, int64_t total) {
  if (!interactive_) return;
  base::MutexLock l(mu_);
  if (!label.empty()) label_ = std::string(label);
  sent_ = std::max(sent_, sent);
  total_ = std::max(total_, total);
  if (total_ > 0 && sent_ > total_) sent_ = total_;
  auto now = clock_.Now();
  if (active_ && now - last_draw_ < std::chrono::milliseconds(80)) return;
  last_draw_ = now;
  active_ = true;
  ++frame_;
  DrawLocked();
}

void ProgressLine::DrawLocked() {
  std::string frame = Styled(Style::kAccent, kFrames[static_cast<size_t>(frame_) % 10], true);
  if (total_ > 0) {
    int64_t percent = std::min<int64_t>(sent_ * 100 / total_, 100);
    int64_t filled = percent * 20 / 100;
    std::string bar;
    for (int64_t i = 0; i < 20; ++i) bar += i < filled ? "█" : "░";
    draw_(fmt::format("{}{} {} [{}] {:3d}% ({} / {})", kEraseLine, frame, label_, bar, percent, HumanBytes(sent_),
                      HumanBytes(total_)));
  } else {
    draw_(fmt::format("{}{} {}", kEraseLine, frame, label_));
  }
}

void ProgressLine::Clear() {
  if (!interactive_) return;
  base::MutexLock l(mu_);
  if (!active_) return;
  draw_(kEraseLine);
  active_ = false;
}

}  // namespace kivo::cli
