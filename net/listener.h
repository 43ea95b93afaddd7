// The listening socket, the hidden socket window and the dispatch of socket
// notifications.
//
// StartListener: host name, window class "SMTPClass", the hidden window, the
// listening socket on the "Port" setting (else the "smtp" service, else 25),
// notifications, and the listener's own record first in connectionList.
// 0 when listening, 1 after undoing what was made.
// SocketWindowProc: WM_SOCKET_EVENT (1025) with one event: FD_READ fills and
// pumps, FD_WRITE flushes, FD_CLOSE closes. FD_ACCEPT takes every waiting
// connection (at most 32 a time), makes its record and starts the look-up of
// its name off the loop (NamePeerAsync); the layer's FD_NAMED for that
// client, once the look-up ends, logs "Connection from %s" and greets it
// (not when the client reset meanwhile: its close follows). Until then the
// client's socket delivers nothing, so its log line and greeting come first.
// Its timer IDLE_TIMER drives the clients' idle clocks (idle_clock.h), which
// start at the greeting.
#pragma once

#include "platform/types.h"

constexpr platform::UINT WM_SOCKET_EVENT = platform::WM_USER + 1;
constexpr int CLASS_NAME_SIZE = 40;

extern platform::HWND socketWindow;
extern platform::SOCKET listenSocket;
extern char socketClassName[CLASS_NAME_SIZE];
// The TCP port to listen on, host byte order; 0 means the "smtp" service's
// port, else 25. Set by start-up from the settings before StartListener.
extern int listenPort;

int StartListener();
platform::LRESULT SocketWindowProc(platform::HWND window, platform::UINT message,
                                   platform::WPARAM wParam, platform::LPARAM lParam);
