// The import wizard's stage bodies: what its workspace shows between the
// header and the footer. confirm (and invalid) names what will be
// imported and what not; conflict says another run holds the data;
// credentials and password ask for the v1 store's key; progress follows
// import, verify and stopping; result sums up complete, partial,
// cancelled and failed runs.
//
// Each is drawn anew every frame from the frame's model and keeps nothing
// between frames; `a` and `fields` are the screen's actions and typed
// fields.
//
// Thread-safety: the window's UI thread.
#pragma once

#include "app/desktop/internal/setupui/view.h"

namespace kivo::setupui {

void confirmBody(const SetupFrame& f, const Actions& a);
void conflictBody(const SetupFrame& f);
void credentialsBody(const SetupFrame& f);
void passwordBody(const SetupFrame& f, const Actions& a, Fields& fields);
void progressBody(const SetupFrame& f);
void resultBody(const SetupFrame& f);

}  // namespace kivo::setupui
