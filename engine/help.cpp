// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "engine/help.h"

void SendHelp(Connection* connection, const char* topic) {  }
