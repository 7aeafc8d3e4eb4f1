/*
 * Folds each measurement into one in-process cell per attribute set and copies the cells into an
 * export metric on Collect. Add and Record both reach their cell through the same lookup, which
 * applies the series limit. Collect either keeps the cells as running totals or empties them for
 * delta export.
 */
#include "internal/observability/instruments.h"

#include <algorithm>
#include <utility>

namespace kivo::observability {

const std::vector<double> kTimeBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                          2.5,   5,     10,   30,    60,   120, 300, 900, 3600};

Instrument::Instrument(std::string name, std::string unit, Kind kind, std::vector<double> bounds)
    : name_(std::move(name)), unit_(std::move(unit)), kind_(kind), bounds_(std::move(bounds)) {}

Instrument::Cell& Instrument::cell(const otlp::Attributes& attrs) {
  auto it = cells_.find(attrs);
  if (it != cells_.end()) return it->second;
  static const otlp::Attributes kOverflow = {{"otel.metric.overflow", "true"}};
  // With 1022 cells a new set still gets its own; with 1023 the test is 1024 >= 1024, so it goes
  // to the overflow cell, which becomes the 1024th. Sets already known were found above and keep
  // their cells.
  const otlp::Attributes& key = cells_.size() + 1 >= kCardinalityLimit ? kOverflow : attrs;
  Cell& c = cells_[key];
  // The overflow cell may already hold counts, so only empty buckets are sized.
  if (kind_ == Kind::kHistogram && c.buckets.empty()) c.buckets.assign(bounds_.size() + 1, 0);
  return c;
}

void Instrument::Add(const otlp::Attributes& attrs, int64_t v) {
  if (v < 0) return;  // counters only grow
  cell(attrs).i += v;
}

void Instrument::Add(const otlp::Attributes& attrs, double v) {
  // Phrased this way to turn away NaN too, which `v < 0` would let through.
  if (!(v >= 0)) return;
  cell(attrs).d += v;
}

void Instrument::Record(const otlp::Attributes& attrs, double v) {
  Cell& c = cell(attrs);
  // A value on a bound belongs to that bound's bucket (upper bounds are
  // inclusive).
  const size_t at = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds 1, 5 and 10, a 5 lands at index 1, a 7 at 2 and a 12 in the extra last bucket, 3.
  c.buckets[at]++;
  c.count++;
  c.sum += v;
}

int64_t Instrument::IntValue(const otlp::Attributes& attrs) const {
  auto it = cells_.find(attrs);
  return it == cells_.end() ? 0 : it->second.i;
}

void Instrument::Collect(runtime::TimePoint start, runtime::TimePoint now, bool delta,
                         std::vector<otlp::Metric>& out) {
  if (cells_.empty()) return;
  otlp::Metric m;
  m.name = name_;
  m.unit = unit_;
  m.delta = delta;
  m.kind = kind_ == Kind::kHistogram ? otlp::MetricKind::kHistogram : otlp::MetricKind::kSum;
  m.monotonic = kind_ != Kind::kHistogram;
  m.bounds = bounds_;
  m.points.reserve(cells_.size());
  for (const auto& [attrs, c] : cells_) {
    otlp::MetricPoint p;
    p.attrs = attrs;
    p.start = start;
    p.time = now;
    switch (kind_) {
      case Kind::kIntCounter: p.value = c.i; break;
      case Kind::kFloatCounter: p.value = c.d; break;
      case Kind::kHistogram:
        p.buckets = c.buckets;
        p.count = c.count;
        p.sum = c.sum;
        break;
    }
    m.points.push_back(std::move(p));
  }
  out.push_back(std::move(m));
  // Emptying also restarts the series limit, so a set that was folded may get its own cell in the
  // next window.
  if (delta) cells_.clear();
}

}  // namespace kivo::observability
