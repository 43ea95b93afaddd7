// The operator window's behaviour and the new-mail indicator.
//
// MainDialogProc is the one place of the window's behaviour: the back ends
// (console, Qt) turn their events into its messages (WM_INITDIALOG,
// WM_COMMAND, WM_TIMER, WM_CLOSE, WM_DESTROY, ...) and show what it sets.
// CheckMailFile(path): the indicator's look at the mailbox, after the
// delivery group waiting for its sync is committed; returns newMailFlag
// afterwards. SignalNewMail (store/delivery.h) raises it.
// NewMailTimerTick(timerId): MainDialogProc's WM_TIMER (wParam the timer's
// number): while the mailbox holds mail (exists and is not empty; a file a
// reader holds exclusively counts as absent) the title reads "TAVRIN v1.61 -
// Mail!"; once it is gone or empty the timer is stopped and the title is back
// at rest. The indicator lives in shell/new_mail.cpp.
#pragma once

#include "platform/types.h"

constexpr std::uintptr_t NEW_MAIL_TIMER = 2600;
constexpr platform::UINT NEW_MAIL_PERIOD_MS = 30000;

// The window property that holds the minimized window's picture.
constexpr char ICON_PROPERTY[] = "icon";

extern int newMailFlag;

platform::LRESULT MainDialogProc(platform::HWND window, platform::UINT message,
                                 platform::WPARAM wParam, platform::LPARAM lParam);
int CheckMailFile(const char* path);
void NewMailTimerTick(platform::WPARAM timerId);
