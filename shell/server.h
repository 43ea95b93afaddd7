// Start-up, configuration, the main loop and shutdown.
//
// WinMain(instance, previousInstance, commandLine, showCommand): the whole
// life of the server; every path returns 0.
// InitServer(iniFileName): the chooser's settings, the listener, then the
// settings file ("Debug", "Mail"). 0, or 1 when the listener failed.
// ShutdownServer: closes the listener's record, drops the list, destroys the
// socket window, ends socket use.
#pragma once

#include "platform/types.h"
#include "platform/operator_ui.h"

constexpr int CHOOSER_FILTER_SIZE = 128;

extern platform::OPENFILENAMEA pathChooser;
extern char chooserFilter[CHOOSER_FILTER_SIZE];
// The settings file that was read ("tavrin.ini", or the one --ini named);
// the chooser writes "Mail" back into it.
extern const char* settingsFile;

int WinMain(platform::HINSTANCE instance, platform::HINSTANCE previousInstance,
            const char* commandLine, int showCommand);
int InitServer(const char* iniFileName);
void ShutdownServer();
