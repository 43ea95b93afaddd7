// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "engine/commands.h"

int HandleCommand(Connection* connection, int commandCode, char* argument) { return {}; }
char* ParseAddressArgument(Connection* connection, char* argument, const char* keyword) { return {}; }
