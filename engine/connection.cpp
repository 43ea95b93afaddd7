// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "engine/connection.h"

Connection* ConnectionCreate(platform::SOCKET socket) { return {}; }
Connection* ConnectionFind(platform::SOCKET socket) { return {}; }
int ConnectionClose(Connection* connection) { return {}; }
int FillReceiveRing(Connection* connection) { return {}; }
int FlushSendRing(Connection* connection) { return {}; }
int QueueReplyLine(Connection* connection, const char* text, int length) { return {}; }
void ConnectionRetain(Connection* connection) {  }
void ConnectionRelease(Connection* connection) {  }
bool ConnectionIsClosed(const Connection* connection) { return {}; }
int ReceiveWaiting(const Connection* connection) { return {}; }
int ReceiveFree(const Connection* connection) { return {}; }
Connection* connectionList;
unsigned char ioScratch[IO_SCRATCH_SIZE];
