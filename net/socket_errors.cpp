#include "net/socket_errors.h"

#include "engine/event_log.h"
#include "platform/sockets.h"

using namespace platform;

// Codes to alert texts; the row whose code is 0 ends the table. The order
// decides nothing (the codes are unique). 10048 and 10049 run against the
// numeric order of their texts on purpose.
const SocketErrorEntry SocketErrorTable[] = {
    {WSANOTINITIALISED, 400}, {WSAENETDOWN, 401},
    {WSAENETUNREACH, 402},    {WSAENETRESET, 403},
    {WSAECONNABORTED, 404},   {WSAECONNRESET, 405},
    {WSAEACCES, 406},         {WSAEADDRINUSE, 408},
    {WSAEADDRNOTAVAIL, 407},  {WSAEALREADY, 409},
    {WSAEDESTADDRREQ, 410},   {WSAEMSGSIZE, 411},
    {WSAEBADF, 412},          {WSAEFAULT, 413},
    {WSAEINTR, 414},          {WSAEINPROGRESS, 415},
    {WSAEAFNOSUPPORT, 416},   {WSAEINVAL, 417},
    {WSAEMFILE, 418},         {WSAENOBUFS, 419},
    {WSAEISCONN, 420},        {WSAENOTCONN, 421},
    {WSAESHUTDOWN, 422},      {WSAETOOMANYREFS, 423},
    {WSAETIMEDOUT, 424},      {WSAECONNREFUSED, 425},
    {WSAELOOP, 426},          {WSAENAMETOOLONG, 427},
    {WSAEHOSTDOWN, 428},      {WSAEHOSTUNREACH, 429},
    {WSASYSNOTREADY, 430},    {WSAVERNOTSUPPORTED, 431},
    {WSAHOST_NOT_FOUND, 432}, {WSATRY_AGAIN, 433},
    {WSANO_RECOVERY, 434},    {WSANO_DATA, 435},
    {WSAENOTSOCK, 436},       {WSAEPROTOTYPE, 437},
    {WSAENOPROTOOPT, 438},    {WSAEPROTONOSUPPORT, 439},
    {WSAEOPNOTSUPP, 440},     {WSAEPFNOSUPPORT, 441},
    {WSAEWOULDBLOCK, 442},    {0, 443},
};

namespace {

// A would-block, a not-connected and a failed reverse look-up are the normal
// course of a non-blocking server, never worth the operator's attention; they
// are turned away before the table, so their rows are never consulted.
bool IsIgnoredSocketError(int code) {
  return code == WSAEWOULDBLOCK || code == WSAENOTCONN || code == WSANO_DATA;
}

}  // namespace

// The alert may open a box whose nested loop dispatches other events: callers
// make this the last step of what they do.
void ReportSocketError() {
  const int code = WSAGetLastError();
  if (IsIgnoredSocketError(code)) return;
  for (const SocketErrorEntry* row = SocketErrorTable; row->code != 0; ++row) {
    if (row->code == code) {
      Alert(row->textId);
      return;
    }
  }
}
