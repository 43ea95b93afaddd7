// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "shell/server.h"

int WinMain(platform::HINSTANCE instance, platform::HINSTANCE previousInstance,
            const char* commandLine, int showCommand) { return {}; }
int InitServer(const char* iniFileName) { return {}; }
void ShutdownServer() {  }
platform::OPENFILENAMEA pathChooser;
char chooserFilter[CHOOSER_FILTER_SIZE];
const char* settingsFile;
