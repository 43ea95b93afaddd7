// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "engine/event_log.h"

void LogEvent(int flags, int textId, const char* a, const char* b) {  }
void Alert(int textId, const char* a, const char* b) {  }
int FormatTimeStamp(char* buffer, int maxLength) { return {}; }
void AddLogLine(const char* line) {  }
