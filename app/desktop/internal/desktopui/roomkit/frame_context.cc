/*
 * Translates into the frame's language and tells the time, from the system clock when the frame
 * carries none.
 */
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktopui {

const std::string& frameContext::tr(std::string_view text) const { return i18n::TranslateText(language, text); }

runtime::TimePoint frameContext::now() const { return clock ? clock->Now() : runtime::SystemClock().Now(); }

}  // namespace kivo::desktopui
