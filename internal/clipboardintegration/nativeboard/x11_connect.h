// ConnectDisplay: a connection to the local X display that $DISPLAY names,
// whose setup ends within a time limit.
//
// libxcb's xcb_connect waits for the server's answer to the connection
// setup without any bound: a server that accepts and never answers (one
// still starting on a loaded machine, one stopped while its socket stays)
// would hold the caller for good, and with it the clipboard loop that
// connects for every read. Here the socket is connected as libxcb connects
// it (the abstract socket first, then /tmp/.X11-unix/X<n>), with the
// MIT-MAGIC-COOKIE-1 entry of the user's authority file that libxcb would
// send for this host and display; the setup runs on a short thread of its
// own, and a setup still unanswered at the limit is ended by shutting the
// socket down, which ends libxcb's wait. A server that answers but refuses
// the cookie (one that wants another kind of authorization) is asked once
// more through xcb_connect itself: it has just shown it answers.
//
// Only local displays (":N" and "unix:N", each with an optional ".screen");
// anything else gets no connection.
//
// Thread-safety: may be called from any thread; the setup thread is joined
// before the call returns.
#pragma once

#include <chrono>

struct xcb_connection_t;

namespace kivo::nativeboard {

// How long a display may take to answer a connection's setup.
inline constexpr std::chrono::milliseconds kDisplaySetupLimit{3000};

struct DisplayConnection {
  xcb_connection_t* c = nullptr;  // owned by the caller (xcb_disconnect); null: none
  int screen = 0;
  bool timed_out = false;  // the display accepted and did not answer in time
};

DisplayConnection ConnectDisplay(std::chrono::milliseconds limit = kDisplaySetupLimit);

}  // namespace kivo::nativeboard
