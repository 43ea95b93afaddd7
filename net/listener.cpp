// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "net/listener.h"

int StartListener() { return {}; }
platform::LRESULT SocketWindowProc(platform::HWND window, platform::UINT message,
                                   platform::WPARAM wParam, platform::LPARAM lParam) { return {}; }
platform::HWND socketWindow;
platform::SOCKET listenSocket;
char socketClassName[CLASS_NAME_SIZE];
int listenPort;
