// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "net/socket_errors.h"

void ReportSocketError() {  }
const SocketErrorEntry SocketErrorTable[] = {{0, 443}};
