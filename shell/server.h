// Start-up, configuration, the main loop and shutdown.
//
// WinMain(instance, previousInstance, commandLine, showCommand): the whole
// life of the server; every path returns 0.
// InitServer(iniFileName): the loop's turn-end hook (CommitDeliveryGroup,
// so that the Sync=1 messages of one turn share its sync), the chooser's
// settings, the listener, then the settings file ("Debug", "Mail",
// "Timeout", and "Format" and "Sync": 1 or 0, any other or a missing value
// 0). A Format=1 mailbox that holds
// something not in the mbox form gets a warning line in the log and on
// standard error; the server serves all the same. 0, or 1 when the listener
// failed.
// ShutdownServer: commits the delivery group (its clients are answered),
// closes the listener's record, drops the list, destroys the socket window,
// ends socket use. Safe to call again.
// ReadPortSetting(iniFileName, port): the "Port" setting, read before the
// listener binds; true with 0 (the service's port) when the key is missing,
// true with the port when it is a whole number from 1 to 65535, false for
// any other value, which then stands in `raw` (RAW_PORT_SIZE bytes).
// PrintText(stream, textId, a, b): a fixed text with its "%s" filled, on its
// own line of standard output or error (start-up's messages, which come
// before or beside the operator interface).
#pragma once

#include <cstdio>

#include "platform/operator_ui.h"
#include "platform/types.h"

constexpr int CHOOSER_FILTER_SIZE = 128;
constexpr int SETTING_NAME_SIZE = 16;   // a section or key name of the settings
constexpr int SETTINGS_FILE_SIZE = 16;  // the default settings file's name
constexpr int RAW_PORT_SIZE = 64;       // a longer "Port" value is a bad one

// The names of the settings: section "Tavrin", keys "Debug", "Mail", "Port",
// "Format", "Sync", "Timeout".
struct SettingNames {
  char section[SETTING_NAME_SIZE];
  char debug[SETTING_NAME_SIZE];
  char mail[SETTING_NAME_SIZE];
  char port[SETTING_NAME_SIZE];
  char format[SETTING_NAME_SIZE];
  char sync[SETTING_NAME_SIZE];
  char timeout[SETTING_NAME_SIZE];
  char notify[SETTING_NAME_SIZE];
};
SettingNames LoadSettingNames();

extern platform::OPENFILENAMEA pathChooser;
extern char chooserFilter[CHOOSER_FILTER_SIZE];
// The settings file that was read ("tavrin.ini", or the one --ini named);
// the chooser writes "Mail" back into it. None means "tavrin.ini".
extern const char* settingsFile;
// "Notify": 0 turns the desktop's new-mail notifications off; any other
// value, and a missing or bad one, leaves them on (window mode only).
extern int notifySetting;

int WinMain(platform::HINSTANCE instance, platform::HINSTANCE previousInstance,
            const char* commandLine, int showCommand);
int InitServer(const char* iniFileName);
void ShutdownServer();
bool ReadPortSetting(const char* iniFileName, int* port, char* raw);
void PrintText(std::FILE* stream, int textId, const char* a = nullptr, const char* b = nullptr);
// The settings file start-up reads and the chooser writes: settingsFile, or
// "tavrin.ini" when none was named.
const char* SettingsFileName();
