// Socket error reporting: the socket layer's last error as a worded alert.
// WSAEWOULDBLOCK, WSAENOTCONN and WSANO_DATA are ignored; a code without a
// row in SocketErrorTable shows nothing.
#pragma once

struct SocketErrorEntry {
  int code;
  int textId;
};
extern const SocketErrorEntry SocketErrorTable[];

void ReportSocketError();
