// The operator interface's state that does not depend on the back end, and
// the choice of back end.
//
// A dialog is a window of windowing.h whose procedure is DialogWindowProc
// below: it forwards every message to the dialog's own procedure and, on
// WM_DESTROY, lets the back end drop its face and forgets the record. So a
// dialog "exists" for this layer from CreateDialogParamA to its WM_DESTROY.
//
// Everything here is kept in fixed tables: a few live dialogs (the program
// has one; tests make and destroy more), a few item texts, radio groups and
// properties each, and the log list's lines (up to LOG_LIST_LINE_SIZE), so
// that LB_GETTEXT can answer whichever back end shows them.
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/operator_backend.h"
#include "platform/text.h"
#include "platform/windowing.h"

namespace platform {
namespace {

constexpr int kDialogLimit = 4;
constexpr int kItemTextLimit = 8;
constexpr int kItemTextSize = 256;
constexpr int kRadioGroupLimit = 4;
constexpr int kPropertyLimit = 4;
constexpr int kPropertyNameSize = 32;
constexpr int kTitleSize = 128;
constexpr int kStoredLogLines = 1024;  // the engine resets the list past 1000
constexpr int kViewerPathSize = MAX_PATH;

// The icons of the program's resources; an icon's handle is its number.
constexpr int kFirstIcon = 105;
constexpr int kLastIcon = 106;
// The property that holds the minimized window's picture.
constexpr char kIconProperty[] = "icon";
// The one program WinExec can start: the plain-text viewer.
constexpr char kViewerProgram[] = "notepad";
// WinExec's result for a program it does not know or a file it cannot find.
constexpr UINT kExecFileNotFound = 2;

struct ItemText {
  int item = 0;
  char text[kItemTextSize] = {};
};

struct RadioGroup {
  int first = 0;
  int last = 0;
  int checked = 0;
};

struct Property {
  char name[kPropertyNameSize] = {};
  HANDLE value = 0;
};

struct DialogRecord {
  HWND window = 0;  // 0: the slot is free
  WNDPROC procedure = nullptr;
  bool visible = false;
  ItemText items[kItemTextLimit];
  RadioGroup radios[kRadioGroupLimit];
  Property properties[kPropertyLimit];
  char title[kTitleSize] = {};
  int logLines = 0;
  char logText[kStoredLogLines][LOG_LIST_LINE_SIZE] = {};
};

DialogRecord dialogs[kDialogLimit];
OperatorBackend* activeBackend = nullptr;
WindowOperatorFactory windowFactory = nullptr;
DWORD lastChooserError = 0;

OperatorBackend& Backend() { return activeBackend != nullptr ? *activeBackend : ConsoleOperator(); }

DialogRecord* FindDialog(HWND window) {
  if (window == 0) return nullptr;
  for (DialogRecord& record : dialogs) {
    if (record.window == window) return &record;
  }
  return nullptr;
}

int CopyOut(char* buffer, int capacity, const char* text) {
  if (buffer == nullptr || capacity <= 0) return 0;
  return static_cast<int>(CopyText(buffer, static_cast<std::size_t>(capacity), text));
}

void ForgetDialog(DialogRecord& record) {
  record.window = 0;
  record.procedure = nullptr;
  record.visible = false;
  for (ItemText& item : record.items) {
    item.item = 0;
    item.text[0] = '\0';
  }
  for (RadioGroup& group : record.radios) group = RadioGroup{};
  for (Property& property : record.properties) property = Property{};
  record.title[0] = '\0';
  record.logLines = 0;
}

LRESULT DialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogRecord* record = FindDialog(window);
  if (record == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  LRESULT result = record->procedure(window, message, wParam, lParam);
  if (message == WM_DESTROY) {
    // The procedure may have looked the record up again; find it anew.
    record = FindDialog(window);
    if (record != nullptr) {
      Backend().DestroyFace(window);
      ForgetDialog(*record);
    }
  }
  return result;
}

LRESULT HandleLogList(DialogRecord& record, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case LB_ADDSTRING: {
      const char* line = reinterpret_cast<const char*>(lParam);
      int index = record.logLines++;
      if (index < kStoredLogLines) CopyText(record.logText[index], LOG_LIST_LINE_SIZE, line);
      Backend().AddLogLine(record.window, line != nullptr ? line : "");
      return index;
    }
    case LB_RESETCONTENT:
      record.logLines = 0;
      Backend().ResetLog(record.window);
      return 0;
    case LB_GETCOUNT:
      return record.logLines;
    case LB_GETTEXT: {
      char* buffer = reinterpret_cast<char*>(lParam);
      if (buffer == nullptr || wParam >= static_cast<WPARAM>(record.logLines) ||
          wParam >= static_cast<WPARAM>(kStoredLogLines)) {
        return -1;
      }
      std::strcpy(buffer, record.logText[wParam]);
      return static_cast<LRESULT>(std::strlen(buffer));
    }
    default:
      return 0;
  }
}

Property* FindProperty(DialogRecord& record, const char* name) {
  for (Property& property : record.properties) {
    if (property.name[0] != '\0' && std::strcmp(property.name, name) == 0) return &property;
  }
  return nullptr;
}

bool IsIconProperty(const char* name) { return std::strcmp(name, kIconProperty) == 0; }

}  // namespace

void UseConsoleOperator() { activeBackend = &ConsoleOperator(); }

void RegisterWindowOperator(WindowOperatorFactory factory) { windowFactory = factory; }

bool WindowOperatorAvailable() {
  if (windowFactory == nullptr) return false;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

bool UseWindowOperator(int* argc, char** argv) {
  if (windowFactory == nullptr) return false;
  OperatorBackend* backend = windowFactory(argc, argv);
  if (backend == nullptr) return false;
  activeBackend = backend;
  return true;
}

bool OperatorIsConsole() { return &Backend() == &ConsoleOperator(); }

HWND CreateDialogParamA(HINSTANCE, const char* templateName, HWND owner, WNDPROC dialogProc,
                        LPARAM parameter) {
  if (dialogProc == nullptr) return 0;
  DialogRecord* record = nullptr;
  for (DialogRecord& slot : dialogs) {
    if (slot.window == 0) {
      record = &slot;
      break;
    }
  }
  if (record == nullptr) return 0;
  HWND window = CreateProcedureWindow(DialogWindowProc, owner);
  if (window == 0) return 0;
  record->window = window;
  record->procedure = dialogProc;
  if (!Backend().CreateFace(window, templateName != nullptr ? templateName : "")) {
    ForgetDialog(*record);
    DestroyWindow(window);
    return 0;
  }
  dialogProc(window, WM_INITDIALOG, 0, parameter);
  return window;
}

BOOL ShowWindow(HWND window, int showCommand) {
  DialogRecord* record = FindDialog(window);
  if (record == nullptr) return FALSE;
  BOOL wasVisible = record->visible ? TRUE : FALSE;
  record->visible = showCommand != SW_HIDE;
  Backend().Show(window, showCommand);
  return wasVisible;
}

BOOL IsIconic(HWND window) {
  if (FindDialog(window) == nullptr) return FALSE;
  return Backend().IsMinimized(window) ? TRUE : FALSE;
}

LRESULT SendDlgItemMessageA(HWND dialog, int item, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogRecord* record = FindDialog(dialog);
  if (record == nullptr || item != LOG_LIST_ITEM) return 0;
  return HandleLogList(*record, message, wParam, lParam);
}

BOOL SetDlgItemTextA(HWND dialog, int item, const char* text) {
  DialogRecord* record = FindDialog(dialog);
  if (record == nullptr) return FALSE;
  ItemText* slot = nullptr;
  for (ItemText& candidate : record->items) {
    if (candidate.item == item) {
      slot = &candidate;
      break;
    }
    if (slot == nullptr && candidate.item == 0) slot = &candidate;
  }
  if (slot == nullptr) return FALSE;
  slot->item = item;
  CopyText(slot->text, kItemTextSize, text);
  Backend().SetItemText(dialog, item, slot->text);
  return TRUE;
}

UINT GetDlgItemTextA(HWND dialog, int item, char* buffer, int capacity) {
  DialogRecord* record = FindDialog(dialog);
  const char* text = "";
  if (record != nullptr) {
    for (const ItemText& candidate : record->items) {
      if (candidate.item == item) text = candidate.text;
    }
  }
  return static_cast<UINT>(CopyOut(buffer, capacity, text));
}

void NoteRadioChecked(HWND dialog, int first, int last, int checked) {
  DialogRecord* record = FindDialog(dialog);
  if (record == nullptr) return;
  RadioGroup* slot = nullptr;
  for (RadioGroup& group : record->radios) {
    if (group.first == first && group.last == last) {
      slot = &group;
      break;
    }
    if (slot == nullptr && group.first == 0 && group.last == 0) slot = &group;
  }
  if (slot == nullptr) return;
  *slot = RadioGroup{first, last, checked};
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  if (FindDialog(dialog) == nullptr || first > last) return FALSE;
  NoteRadioChecked(dialog, first, last, check);
  Backend().SetRadioChecked(dialog, first, last, check);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int button) {
  DialogRecord* record = FindDialog(dialog);
  if (record == nullptr) return BST_UNCHECKED;
  for (const RadioGroup& group : record->radios) {
    if ((group.first != 0 || group.last != 0) && button >= group.first && button <= group.last) {
      return button == group.checked ? BST_CHECKED : BST_UNCHECKED;
    }
  }
  return BST_UNCHECKED;
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
  return Backend().ShowMessageBox(text != nullptr ? text : "", caption != nullptr ? caption : "",
                                  type);
}

BOOL MessageBeep(UINT type) {
  Backend().Beep(type);
  return TRUE;
}

BOOL SetWindowTextA(HWND window, const char* text) {
  DialogRecord* record = FindDialog(window);
  if (record == nullptr) return FALSE;
  CopyText(record->title, kTitleSize, text);
  Backend().SetTitle(window, record->title);
  return TRUE;
}

int GetWindowTextA(HWND window, char* buffer, int capacity) {
  DialogRecord* record = FindDialog(window);
  return CopyOut(buffer, capacity, record != nullptr ? record->title : "");
}

BOOL SetPropA(HWND window, const char* name, HANDLE value) {
  DialogRecord* record = FindDialog(window);
  if (record == nullptr || name == nullptr || name[0] == '\0' ||
      std::strlen(name) >= static_cast<std::size_t>(kPropertyNameSize)) {
    return FALSE;
  }
  Property* property = FindProperty(*record, name);
  if (property == nullptr) {
    for (Property& candidate : record->properties) {
      if (candidate.name[0] == '\0') {
        property = &candidate;
        break;
      }
    }
  }
  if (property == nullptr) return FALSE;
  // Every delivery sets the picture it already shows: the back end hears
  // only a new property or a new value.
  if (property->name[0] != '\0' && property->value == value) return TRUE;
  CopyText(property->name, kPropertyNameSize, name);
  property->value = value;
  if (IsIconProperty(name)) Backend().ShowMinimizedPicture(window, static_cast<HICON>(value));
  return TRUE;
}

HANDLE GetPropA(HWND window, const char* name) {
  DialogRecord* record = FindDialog(window);
  if (record == nullptr || name == nullptr) return 0;
  Property* property = FindProperty(*record, name);
  return property != nullptr ? property->value : 0;
}

HANDLE RemovePropA(HWND window, const char* name) {
  DialogRecord* record = FindDialog(window);
  if (record == nullptr || name == nullptr) return 0;
  Property* property = FindProperty(*record, name);
  if (property == nullptr) return 0;
  HANDLE value = property->value;
  *property = Property{};
  if (IsIconProperty(name)) Backend().ShowMinimizedPicture(window, 0);
  return value;
}

HICON LoadIconA(HINSTANCE, int id) {
  return id >= kFirstIcon && id <= kLastIcon ? static_cast<HICON>(id) : 0;
}

BOOL RedrawWindow(HWND window, const void*, HANDLE, UINT flags) {
  if (FindDialog(window) == nullptr) return FALSE;
  Backend().ShowMinimizedPicture(window, static_cast<HICON>(GetPropA(window, kIconProperty)));
  if ((flags & RDW_INTERNALPAINT) != 0) PostMessageA(window, WM_PAINT, 0, 0);
  return TRUE;
}

DWORD SetClassLongA(HWND, int, long) { return 0; }

// A dialog's system menu is named by the dialog's own handle.
HMENU GetSystemMenu(HWND window, BOOL) {
  return FindDialog(window) != nullptr ? static_cast<HMENU>(window) : 0;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  HWND window = static_cast<HWND>(menu);
  if (FindDialog(window) == nullptr) return -1;
  Backend().SetMenuItemGrayed(window, item, (flags & MF_GRAYED) != 0);
  return MF_ENABLED;
}

// Painting has nothing to draw into here: the back end shows the "icon"
// property itself (ShowMinimizedPicture). These keep the dialog procedure's
// paint path well-defined.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  HDC dc = FindDialog(window) != nullptr ? static_cast<HDC>(window) : 0;
  if (paint != nullptr) paint->hdc = dc;
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

BOOL GetWindowOrgEx(HDC dc, POINT* origin) {
  if (origin != nullptr) *origin = POINT{};
  return dc != 0 ? TRUE : FALSE;
}

BOOL DrawIcon(HDC dc, int, int, HICON icon) { return dc != 0 && icon != 0 ? TRUE : FALSE; }

BOOL GetOpenFileNameA(OPENFILENAMEA* chooser) {
  lastChooserError = 0;
  if (chooser == nullptr || chooser->lpstrFile == nullptr || chooser->nMaxFile == 0) return FALSE;
  return Backend().ChooseFile(chooser) ? TRUE : FALSE;
}

DWORD CommDlgExtendedError() { return lastChooserError; }

UINT WinExec(const char* commandLine, UINT) {
  if (commandLine == nullptr) return kExecFileNotFound;
  constexpr std::size_t kProgramLength = sizeof kViewerProgram - 1;
  // "notepad FILE": the program's name (in any case, as file names on the
  // original platform), one blank, and the file's path to the end.
  char program[sizeof kViewerProgram];
  CopyText(program, sizeof program, commandLine);
  if (std::strlen(commandLine) <= kProgramLength + 1 || commandLine[kProgramLength] != ' ' ||
      lstrcmpiA(program, kViewerProgram) != 0) {
    return kExecFileNotFound;
  }
  char path[kViewerPathSize];
  path[0] = '\0';
  TranslatePath(commandLine + kProgramLength + 1, path, kViewerPathSize);
  if (path[0] == '\0') return kExecFileNotFound;
  return Backend().ViewFile(path);
}

void NotifyNewMail(HWND dialog, const char* line, BOOL desktopNotification) {
  if (FindDialog(dialog) == nullptr) return;
  Backend().NotifyNewMail(dialog, line != nullptr ? line : "", desktopNotification != FALSE);
}

void EchoAlertToStandardError(const char* line) {
  Backend().EchoAlert(line != nullptr ? line : "");
}

int LogLineCount(HWND dialog) {
  DialogRecord* record = FindDialog(dialog);
  return record != nullptr ? record->logLines : 0;
}

}  // namespace platform
