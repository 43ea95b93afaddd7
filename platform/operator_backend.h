// Inside the platform layer: what a back end of the operator interface
// provides (console, window). operator_ui.cpp keeps the state that does not
// depend on the back end (control texts, the radio group's choice, window
// properties, the title, the log's line count) and calls the active back end
// to show each change. The back ends call back into operator_ui.cpp only
// through the Note* functions below, when the operator acts.
#pragma once

#include "platform/operator_ui.h"

namespace platform {

// The largest file either viewer shows. The window reads a message whole and
// holds it several times over while its text is laid out, the console
// writes it escaped (up to four times its size), both on the one thread
// that serves every client; a larger one counts as a viewer that cannot
// start, so a SEND message goes to the mailbox instead.
constexpr long long VIEWER_FILE_LIMIT = 4 * 1024 * 1024;

class OperatorBackend {
 public:
  virtual ~OperatorBackend() = default;

  // Builds the face of the dialog `dialog` from the template; false when it
  // cannot. Called before WM_INITDIALOG is sent.
  virtual bool CreateFace(HWND dialog, const char* templateName) = 0;
  virtual void DestroyFace(HWND dialog) = 0;
  virtual void Show(HWND dialog, int showCommand) = 0;
  virtual bool IsMinimized(HWND dialog) = 0;

  // The log list (item 101). Lines are single-byte Windows-1252 text.
  virtual void AddLogLine(HWND dialog, const char* line) = 0;
  virtual void ResetLog(HWND dialog) = 0;

  virtual void SetItemText(HWND dialog, int item, const char* text) = 0;
  virtual void SetRadioChecked(HWND dialog, int first, int last, int checked) = 0;
  virtual void SetTitle(HWND dialog, const char* title) = 0;
  // The minimized picture changed (the "icon" property); 0 for none.
  virtual void ShowMinimizedPicture(HWND dialog, HICON icon) = 0;
  virtual void SetMenuItemGrayed(HWND dialog, UINT item, bool grayed) = 0;

  // A warning box; returns when the operator closed it (IDOK).
  virtual int ShowMessageBox(const char* text, const char* caption, UINT type) = 0;
  virtual void Beep(UINT type) = 0;
  // The chooser; true with the full path in chooser->lpstrFile.
  virtual bool ChooseFile(OPENFILENAMEA* chooser) = 0;
  // The plain-text viewer: reads `path` whole before it returns; the
  // WinExec result (32 or more when it started).
  virtual UINT ViewFile(const char* path) = 0;
  virtual void EchoAlert(const char* line) = 0;
  // A delivery to the mailbox (`line` the log's "Message from" line, empty
  // when not known): the window asks for attention while it is minimized,
  // and with `desktopNotification` tells the desktop. The console does
  // nothing.
  virtual void NotifyNewMail(HWND dialog, const char* line, bool desktopNotification) {
    (void)dialog;
    (void)line;
    (void)desktopNotification;
  }
};

// The console back end (always linked) and the window back end (linked when
// the toolkit is; RegisterWindowOperator is called by its static set-up).
OperatorBackend& ConsoleOperator();
using WindowOperatorFactory = OperatorBackend* (*)(int* argc, char** argv);
void RegisterWindowOperator(WindowOperatorFactory factory);

// Around each dispatched event (DispatchMessageA): the console holds the log
// lines that the handler adds. Pairs nest; a release writes nothing.
void HoldOperatorOutput();
void ReleaseOperatorOutput();
// Writes what the console holds. The loop calls it once per turn, before it
// looks at the reactor (where it may wait), and when it ends.
void WriteOperatorOutput();

// Called by a back end when the operator acts: the radio group's choice
// changed by a click or a key (the dialog's procedure then gets WM_COMMAND
// from the back end itself).
void NoteRadioChecked(HWND dialog, int first, int last, int checked);
// Whether a back end has already shown a line count: for the window back
// end's batching, the number of lines the log list holds now.
int LogLineCount(HWND dialog);

}  // namespace platform
