// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "store/spool.h"

platform::HFILE CreateSpool(char* name) { return {}; }
void WriteEnvelopeHeader(Connection* connection, platform::HFILE spoolFile, const char* peerName,
                         const char* sender, const char* recipient) {  }
