// The source tables of the design tokens as constant data, read once by
// tokens.cc when the tables are built. Not for use outside this package.
#pragma once

#include <cstddef>

namespace kivo::revorir::data {

struct BaseColor {
  const char* name;
  const char* light;
  const char* dark;
};
struct ButtonPair {
  const char* name;
  const char* light_from;
  const char* light_to;
  const char* dark_from;
  const char* dark_to;
};
struct FixedColor {
  const char* name;
  const char* color;
};
struct NumberEntry {
  const char* name;
  float value;
};
struct GeometryValues {
  float height, radius, padding_x, padding_y, icon_size, gap, border_width;
};
struct GeometryEntry {
  const char* key;
  GeometryValues v;
};
struct CloseValues {
  float container, glyph, stroke_width, inset;
};
struct CloseEntry {
  const char* size;
  CloseValues v;
};
struct TypeFamily {
  const char* name;
  float size, line_height, letter_spacing;
};

extern const BaseColor kBaseColors[];
extern const size_t kBaseColorCount;
extern const ButtonPair kButtonPairs[];
extern const size_t kButtonPairCount;
extern const FixedColor kFixedColors[];
extern const size_t kFixedColorCount;
extern const NumberEntry kNumbers[];
extern const size_t kNumberCount;
extern const GeometryEntry kGeometries[];
extern const size_t kGeometryCount;
extern const CloseEntry kCloseMetrics[];
extern const size_t kCloseMetricCount;
extern const TypeFamily kTypeFamilies[];
extern const size_t kTypeFamilyCount;

}  // namespace kivo::revorir::data
