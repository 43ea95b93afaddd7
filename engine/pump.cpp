// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "engine/pump.h"

int InputPump(Connection* connection) { return {}; }
int ReadCommandLine(Connection* connection, char* buffer, int capacity) { return {}; }
int ReadRawData(Connection* connection, char* buffer, int capacity) { return {}; }
void SendReply(Connection* connection, int replyCode, int textId, const char* a,
               const char* b, const char* c) {  }
const CommandEntry CommandTable[] = {{nullptr, 0}};
char lineBuffer[LINE_BUFFER_SIZE];
char workBuffer[WORK_BUFFER_SIZE];
int quitRequested;
