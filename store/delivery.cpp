// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "store/delivery.h"

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName) { return {}; }
int ShowMessage(Connection* connection, const char* spoolName) { return {}; }
