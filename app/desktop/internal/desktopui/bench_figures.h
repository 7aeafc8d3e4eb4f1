// Figures the desktop UI benchmarks print alike: a goal beside its
// measure or a latency, and the frame floor, the cost of the cheapest frame a window of
// that size could have (a blank surface painted once), that frame figures
// are compared with. Header-only; included by *_bench.cc alone.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <cairo.h>

#include "internal/benchstat/stats.h"

namespace kivo::desktopui::bench {

// Prints "<name>_goal" and whether `value` is within it ("<name>_within_goal").
inline void PrintGoal(const std::string& name, double value, double goal, std::string_view unit = "ms") {
  benchstat::PrintValue(name + "_goal", 1, unit, goal, 3);
  benchstat::PrintValue(name + "_within_goal", 1, "yes", value <= goal ? 1 : 0, 0);
}

// Prints "<name>_goal": the latency's median and 99th percentile beside
// their goals, in one line.
inline void PrintLatencyGoal(const std::string& name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf(
      "{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f}\n",
      name.c_str(), l.median_ms, medianGoal, l.p99_ms, p99Goal);
}

// Paints a width x height surface white 200 times, prints the latency as
// "frame_floor" and returns it.
inline benchstat::Latency MeasureFrameFloor(int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  auto floor = benchstat::Measure(200, [&] {
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  });
  cairo_surface_destroy(surface);
  benchstat::PrintLatency("frame_floor", 1, floor);
  return floor;
}

// The surface's pixels encoded as PNG.
inline std::string SurfacePng(cairo_surface_t* surface) {
  std::string out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* to, const unsigned char* data, unsigned int n) {
        static_cast<std::string*>(to)->append(reinterpret_cast<const char*>(data), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  return out;
}

}  // namespace kivo::desktopui::bench
