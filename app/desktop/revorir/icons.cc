/*
 * Holds the icon drawings as SVG source in two name-to-text tables, one for notification statuses
 * and one for the controls. Each table is built on the first call of its function and lives until
 * the program ends, so callers may keep the returned reference. Names and texts are views of
 * string literals, which need no owner.
 */
#include "app/desktop/revorir/icons.h"

namespace kivo::revorir {
namespace {

// Joins adjacent literals at compile time, so d must itself be a string literal holding only path
// data. The even-odd rule turns a shape drawn inside another into a hole, whatever its direction;
// the dot and bar of "information" are cut out of the disc this way.
#define KIVO_SVG24(d)                                                                                      \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "            \
  "fill=\"currentColor\"><path fill-rule=\"evenodd\" d=\"" d "\"/></svg>"

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& NotificationIconTexts() {
  // Initialisation of a local static is thread-safe, so first calls from several threads still
  // build one table.
  static const std::vector<std::pair<std::string_view, std::string_view>> icons = {
      {"neutral", KIVO_SVG24("M12 2a7 7 0 0 1 7 7v5l2 3v1H3v-1l2-3V9a7 7 0 0 1 7-7zM9.5 19h5a2.5 2.5 0 0 1-5 0z")},
      {"information", KIVO_SVG24("M12 22a10 10 0 1 1 0-20 10 10 0 0 1 0 20zM11 11v6h2v-6zM11 7v2h2V7z")},
      {"success", KIVO_SVG24("M12 22a10 10 0 1 1 0-20 10 10 0 0 1 0 20zM11 16.41l-4.36-4.36 1.41-1.41L11 13.59l5.95-5.95 "
                             "1.41 1.41z")},
      {"warning", KIVO_SVG24("M12.87 2.5l9.53 16.5a1 1 0 0 1-.87 1.5H2.47a1 1 0 0 1-.87-1.5L11.13 2.5a1 1 0 0 1 1.74 "
                             "0zM11 16v2h2v-2zM11 9v5h2V9z")},
      {"error", KIVO_SVG24("M12 22a10 10 0 1 1 0-20 10 10 0 0 1 0 20zM11 15v2h2v-2zM11 7v6h2V7z")},
  };
  return icons;
}

const std::vector<std::pair<std::string_view, std::string_view>>& KitIconTexts() {
  // Entries in the macro share a 24 by 24 box and a filled path. "chevron-down" is written out in
  // full because it is a stroked line in a 16 by 16 box, which the macro cannot express.
  static const std::vector<std::pair<std::string_view, std::string_view>> icons = {
      {"check", KIVO_SVG24("M10 15.17l9.19-9.19 1.42 1.42L10 18l-6.36-6.36 1.41-1.41z")},
      {"close", KIVO_SVG24("M12 10.59l4.95-4.95 1.41 1.41L13.41 12l4.95 4.95-1.41 1.41L12 13.41l-4.95 4.95-1.41-1.41L10.59 "
                           "12 5.64 7.05l1.41-1.41z")},
      {"eye", KIVO_SVG24("M12 3c5.39 0 9.88 3.88 10.82 9-.94 5.12-5.43 9-10.82 9S2.12 17.12 1.18 12C2.12 6.88 6.61 3 12 "
                         "3zM12 19a9 9 0 0 0 8.78-7A9 9 0 0 0 3.22 12 9 9 0 0 0 12 19zM12 16.5a4.5 4.5 0 1 1 0-9 4.5 4.5 "
                         "0 0 1 0 9zM12 14.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z")},
      {"settings", KIVO_SVG24("M12 1l9.5 5.5v11L12 23l-9.5-5.5v-11zM12 3.31L4.5 7.65v8.7L12 20.69l7.5-4.34v-8.7zM7.05 "
                              "15.54l8.49-8.49 1.41 1.41-8.49 8.49z")},
      {"user", KIVO_SVG24("M4 22a8 8 0 1 1 16 0h-2a6 6 0 1 0-12 0zM12 13c-3.32 0-6-2.69-6-6s2.68-6 6-6 6 2.69 6 6-2.68 "
                          "6-6 6zM12 11c2.21 0 4-1.79 4-4s-1.79-4-4-4-4 1.79-4 4 1.79 4 4 4z")},
      {"chevron-down",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\" fill=\"none\" "
       "aria-hidden=\"true\"><path d=\"M4 6l4 4 4-4\" stroke=\"currentColor\" stroke-width=\"2\" "
       "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>"},
  };
  return icons;
}

}  // namespace kivo::revorir
