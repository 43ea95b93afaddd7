#include "shell/server.h"

#include <cstdio>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "engine/idle_clock.h"
#include "net/listener.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/operator_window.h"
#include "store/delivery.h"

using namespace platform;

OPENFILENAMEA pathChooser;
char chooserFilter[CHOOSER_FILTER_SIZE];
const char* settingsFile;
int notifySetting = 1;

namespace {

constexpr WORD SOCKETS_VERSION = 0x0101;  // 1.1: major in the low byte
constexpr BYTE SOCKETS_MAJOR = 1;
constexpr BYTE SOCKETS_MINOR = 1;
constexpr char DIALOG_TEMPLATE[] = "DLGTAVRIN";
constexpr int DEFAULT_NOTIFY = 1;
constexpr DWORD CHOOSER_FILTER_INDEX = 2;
constexpr long MAX_PORT = 65535;
constexpr int MESSAGE_SIZE = 1024;  // a message on standard output or error
// The default of the raw "Port" read: a line feed never survives in a value
// read from a settings line, so it tells a missing key from an empty value.
constexpr char PORT_MISSING[] = "\n";
constexpr int WARNING_SIZE = 512;  // a start-up warning with a whole mailPath in it

char defaultSettingsFile[SETTINGS_FILE_SIZE];

// The chooser: owned by the operator window, titled with the caption, opening
// on mailPath and writing the chosen full path there (143 characters and the
// NUL), offering to create a missing file and refusing read-only ones.
void FillPathChooser() {
  chooserFilter[0] = '\0';
  LoadText(TEXT_CHOOSER_FILTER, chooserFilter, CHOOSER_FILTER_SIZE);
  pathChooser = OPENFILENAMEA{};
  pathChooser.lStructSize = sizeof(OPENFILENAMEA);
  pathChooser.hwndOwner = mainDialog;
  pathChooser.hInstance = programInstance;
  pathChooser.lpstrFilter = chooserFilter;
  pathChooser.nFilterIndex = CHOOSER_FILTER_INDEX;
  pathChooser.lpstrFile = mailPath;
  pathChooser.nMaxFile = MAIL_PATH_SIZE;
  pathChooser.lpstrTitle = programCaption;
  pathChooser.Flags = OFN_CREATEPROMPT | OFN_NOREADONLYRETURN;
}

// A setting that is on (1) or off (0, and whatever else it says or a missing
// key), read as the other integer keys are.
int ReadSwitch(const char* section, const char* key, const char* iniFileName) {
  return GetPrivateProfileIntA(section, key, 0, iniFileName) == 1 ? 1 : 0;
}

// True when "Mail" was longer than mailPath holds: it is cut, as always,
// but the operator must hear of it, since mail then goes to another file.
bool ReadSettings(const char* iniFileName) {
  const SettingNames names = LoadSettingNames();
  logThreshold = static_cast<int>(
      GetPrivateProfileIntA(names.section, names.debug, LOG_LEVEL_DEBUG, iniFileName));
  // Seconds, read like Debug; 0 or less: no time-out.
  idleTimeout = static_cast<int>(
      GetPrivateProfileIntA(names.section, names.timeout, IDLE_TIMEOUT_DEFAULT, iniFileName));
  char defaultMailPath[MAIL_PATH_SIZE];
  LoadText(TEXT_DEFAULT_MAIL_PATH, defaultMailPath, MAIL_PATH_SIZE);
  char wholeMailPath[PROFILE_LINE_MAX];
  const DWORD length = GetPrivateProfileStringA(names.section, names.mail, defaultMailPath,
                                                wholeMailPath, PROFILE_LINE_MAX, iniFileName);
  CopyText(mailPath, MAIL_PATH_SIZE, wholeMailPath);
  mailboxFormat = ReadSwitch(names.section, names.format, iniFileName);
  syncMailbox = ReadSwitch(names.section, names.sync, iniFileName);
  notifySetting = static_cast<int>(
      GetPrivateProfileIntA(names.section, names.notify, DEFAULT_NOTIFY, iniFileName));
  return length > static_cast<DWORD>(MAIL_PATH_SIZE - 1);
}

// A warning of start-up, whole on standard error and in the log.
void Warn(int textId, const char* value) {
  char format[WARNING_SIZE];
  char line[WARNING_SIZE];
  LoadText(textId, format, WARNING_SIZE);
  ExpandText(line, WARNING_SIZE, format, value);
  WriteStandardErrorLine(line);
  AddLogLine(line);
}

// The server starts whatever these say: a delivery reports its own failure.
void WarnAboutMailPath(bool cut) {
  if (cut) Warn(TEXT_MAIL_PATH_CUT, mailPath);
  if (FolderOfPathExists(mailPath) == FALSE) Warn(TEXT_MAIL_FOLDER_MISSING, mailPath);
}

// A mailbox that mbox readers will not take as it stands is worth a word,
// where the operator looks (the log) and where a quiet log cannot hide it.
void WarnOfMailboxForm() {
  if (!MailboxLacksMboxForm(mailPath)) return;
  LogEvent(LOG_STAMPED_DEBUG, TEXT_NOT_MBOX, mailPath);
  PrintText(stderr, TEXT_NOT_MBOX, mailPath);
}

// A whole number from 1 to 65535, digits only; leading zeros are allowed.
bool ParsePort(const char* text, int* port) {
  long value = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > MAX_PORT) return false;
  }
  if (value == 0) return false;
  *port = static_cast<int>(value);
  return true;
}

// The low byte is the major version, the high byte the minor: a library that
// can offer only 1.0 is refused.
bool IsAgreedVersionOneOne(WORD version) {
  return (version & 0xFFu) == SOCKETS_MAJOR && (version >> 8) == SOCKETS_MINOR;
}

// The main loop of a modeless dialog: keyboard navigation first, then
// dispatch. Ends with the quit message; its wParam is the exit code.
int RunMessageLoop() {
  MSG message;
  int result;
  while ((result = GetMessageA(&message, 0, 0, 0)) > 0) {
    if (!IsDialogMessageA(mainDialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  return result == 0 ? static_cast<int>(message.wParam) : 0;
}

}  // namespace

SettingNames LoadSettingNames() {
  SettingNames names;
  LoadText(TEXT_SETTINGS_SECTION, names.section, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_DEBUG, names.debug, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_MAIL, names.mail, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_PORT, names.port, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_FORMAT, names.format, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_SYNC, names.sync, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_TIMEOUT, names.timeout, SETTING_NAME_SIZE);
  LoadText(TEXT_SETTING_NOTIFY, names.notify, SETTING_NAME_SIZE);
  return names;
}

const char* SettingsFileName() {
  if (settingsFile != nullptr) return settingsFile;
  if (defaultSettingsFile[0] == '\0') {
    LoadText(TEXT_SETTINGS_FILE, defaultSettingsFile, SETTINGS_FILE_SIZE);
  }
  return defaultSettingsFile;
}

bool ReadPortSetting(const char* iniFileName, int* port, char* raw) {
  const SettingNames names = LoadSettingNames();
  const DWORD length = GetPrivateProfileStringA(names.section, names.port, PORT_MISSING, raw,
                                                RAW_PORT_SIZE, iniFileName);
  *port = 0;
  if (raw[0] == PORT_MISSING[0] && raw[1] == '\0') return true;
  // A value that filled the buffer was cut: too long to be a port.
  if (length >= static_cast<DWORD>(RAW_PORT_SIZE - 1)) return false;
  return ParsePort(raw, port);
}

int WinMain(HINSTANCE instance, HINSTANCE previousInstance, const char* /*commandLine*/,
            int showCommand) {
  programInstance = instance;
  LoadText(TEXT_CAPTION, programCaption, CAPTION_SIZE);
  if (previousInstance != 0) {
    Alert(TEXT_PREVIOUS_INSTANCE);
    return 0;
  }
  WSADATA socketsData;
  if (WSAStartup(SOCKETS_VERSION, &socketsData) != 0) {
    Alert(TEXT_NO_SOCKETS);
    return 0;
  }
  if (!IsAgreedVersionOneOne(socketsData.wVersion)) {
    Alert(TEXT_SOCKETS_VERSION);
    WSACleanup();
    return 0;
  }
  mainDialog =
      CreateDialogParamA(programInstance, DIALOG_TEMPLATE, GetDesktopWindow(), MainDialogProc, 0);
  if (mainDialog == 0) {
    Alert(TEXT_INIT_ERROR);
    WSACleanup();
    return 0;
  }
  SetCloseRequestWindow(mainDialog);
  const HICON icon = LoadIconA(programInstance, IDI_MAILBOX_CLOSED);
  if (icon != 0) SetPropA(mainDialog, ICON_PROPERTY, icon);
  SetClassLongA(mainDialog, GCL_HICON, 0);
  ShowWindow(mainDialog, showCommand);
  if (InitServer(SettingsFileName()) != 0) {
    DestroyWindow(mainDialog);
    WSACleanup();
    return 0;
  }
  const int exitCode = RunMessageLoop();
  // Nothing that was appended is left waiting for its group's commit; a message a
  // client was still sending stays in its spool file, whole.
  CommitDeliveryGroup();
  FlushAllFiles();
  WSACleanup();
  return exitCode;
}

void PrintText(std::FILE* stream, int textId, const char* a, const char* b) {
  char format[MESSAGE_SIZE];
  char message[MESSAGE_SIZE];
  LoadText(textId, format, MESSAGE_SIZE);
  const int length = ExpandText(message, MESSAGE_SIZE, format, a, b);
  std::fwrite(message, 1, static_cast<std::size_t>(length), stream);
  if (length == 0 || message[length - 1] != '\n') std::fputc('\n', stream);
}

int InitServer(const char* iniFileName) {
  // The deliveries that end in one turn of the loop share one lock of the
  // mailbox (and with Sync=1 one sync), committed at the turn's end.
  SetTurnEndHook(CommitDeliveryGroup);
  FillPathChooser();
  if (StartListener() != 0) {
    // The alert named the refusal; this line says what to do about it. A
    // refused bind is the only failure of the listener that records EACCES.
    if (WSAGetLastError() == WSAEACCES) PrintText(stderr, TEXT_BIND_RIGHT_HINT, iniFileName);
    return 1;
  }
  const bool mailPathCut = ReadSettings(iniFileName);
  WarnAboutMailPath(mailPathCut);
  WarnOfMailboxForm();
  CheckRadioButton(mainDialog, IDC_NORMAL_LOGGING, IDC_DEBUG_LOGGING,
                   logThreshold == LOG_LEVEL_NORMAL ? IDC_NORMAL_LOGGING : IDC_DEBUG_LOGGING);
  SetDlgItemTextA(mainDialog, IDC_MAIL_PATH_FIELD, mailPath);
  SetDlgItemTextA(mainDialog, IDC_HOST_NAME_FIELD, localHostName);
  return 0;
}

// Client records behind the listener's are neither closed nor freed here:
// WSACleanup ends their sockets, and a message a client was still sending
// stays in its spool file.
void ShutdownServer() {
  // The deliveries that wait for their group's commit are answered while their
  // clients are still there.
  CommitDeliveryGroup();
  if (socketWindow != 0) {
    if (connectionList != nullptr) ConnectionClose(connectionList);
    connectionList = nullptr;
    ForgetIdleClocks();
    DestroyWindow(socketWindow);
    UnregisterClassA(socketClassName, programInstance);
    socketWindow = 0;
  }
  WSACleanup();
}
