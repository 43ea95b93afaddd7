// The window back end of the operator interface (operator_backend.h) on Qt 6
// Widgets.
//
// Loops: the reactor's descriptor (windowing.h) is watched by one
// QSocketNotifier, so every Qt loop, nested ones included (an alert's box, the
// chooser), dispatches the program's events. GetMessageA waits through a hook
// that runs Qt's loop once; while it waits there, readiness is left for
// GetMessageA to collect instead of being dispatched from inside the hook.
//
// Alerts: a warning box without owner and without modality, waited for in a
// local QEventLoop, so the operator window and further boxes stay usable.
// An alert that is logged instead of boxed (the window minimized or hidden,
// or too many boxes open) is also written to standard error, as the console
// does it. A box opens a little below and right of the box opened before it
// that is still open, so a second alert never hides the first.
//
// When the dialog is destroyed (the close request) every open box and the
// chooser end at once, and later boxes return at once, so the stack unwinds
// to the message loop, which then sees the quit message.
#pragma once

#include "platform/operator_backend.h"

class QDialog;

namespace platform::window {

// The factory that UseWindowOperator calls: makes the QApplication (once per
// process) and the back end; nullptr when no display can be used. Prefers
// the xcb platform when $DISPLAY is set and no platform was asked for.
OperatorBackend* MakeWindowOperator(int* argc, char** argv);

// Hands an operator action to the dialog's procedure (SendMessageA), marking
// that Qt's loops run inside a handler from now until it returns.
LRESULT SendToDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Runs `dialog` modally (exec) while the program's events go on being
// dispatched, as the chooser does; the close request rejects it.
int RunServingDialog(QDialog* dialog);

// For tests: drops the desktop notifier, so the next delivery connects to
// the session bus that DBUS_SESSION_BUS_ADDRESS names then.
void ResetDesktopNotifier();

// For tests: the bells rung so far. MessageBeep rings one unless the last
// still sounds (a tenth of a second), so a burst of deliveries rings once.
int BellsRung();

// For tests: the face of `dialog` (an OperatorFace), or nullptr.
class OperatorFace;
OperatorFace* FaceOf(HWND dialog);

// Registers MakeWindowOperator; also done by this library's static set-up.
// Referencing it keeps the library in any link.
void RegisterQtOperator();

}  // namespace platform::window
