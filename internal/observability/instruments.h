// The metric instruments of one metrics generation, aggregated in process:
// integer and floating-point counters and explicit-bucket histograms, each
// keyed by its attribute set. An instrument keeps at most 1024 attribute
// sets; what comes after the 1023rd distinct set is folded into one
// overflow set ("otel.metric.overflow" = "true"), so a runaway attribute
// costs a bounded amount of memory and still counts.
//
// Thread-safety: none; an instrument is touched by its generation's export
// task only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/observability/otlp.h"
#include "internal/runtime/clock.h"

namespace kivo::observability {

inline constexpr size_t kCardinalityLimit = 1024;

// Bucket bounds in seconds of every duration histogram of the sync metrics.
extern const std::vector<double> kTimeBuckets;

class Instrument {
 public:
  enum class Kind { kIntCounter, kFloatCounter, kHistogram };

  Instrument(std::string name, std::string unit, Kind kind, std::vector<double> bounds = {});

  void Add(const otlp::Attributes& attrs, int64_t v);  // integer counters
  void Add(const otlp::Attributes& attrs, double v);   // floating-point counters
  void Record(const otlp::Attributes& attrs, double v);  // histograms

  // Appends this instrument's metric with every series, accumulated since
  // `start`; nothing when it has no series. With `delta` the series are
  // emptied afterwards.
  void Collect(runtime::TimePoint start, runtime::TimePoint now, bool delta, std::vector<otlp::Metric>& out);

  const std::string& name() const { return name_; }
  size_t series() const { return cells_.size(); }
  // The integer total of one series (tests); 0 when absent.
  int64_t IntValue(const otlp::Attributes& attrs) const;

 private:
  struct Cell {
    int64_t i = 0;
    double d = 0;
    std::vector<uint64_t> buckets;
    uint64_t count = 0;
    double sum = 0;
  };
  Cell& cell(const otlp::Attributes& attrs);

  const std::string name_;
  const std::string unit_;
  const Kind kind_;
  const std::vector<double> bounds_;
  std::map<otlp::Attributes, Cell> cells_;
};

// Creates one instrument in a generation's set and returns it (owned by
// the set); how the resource and Quick Panel instrument groups are made.
using AddInstrument =
    std::function<Instrument*(std::string name, std::string unit, Instrument::Kind kind, std::vector<double> bounds)>;

}  // namespace kivo::observability
