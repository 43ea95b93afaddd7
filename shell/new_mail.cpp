// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "shell/operator_window.h"
#include "store/delivery.h"
void SignalNewMail() {}
int CheckMailFile(const char* path) { return {}; }
void NewMailTimerTick(platform::WPARAM timerId) {}
int newMailFlag;
