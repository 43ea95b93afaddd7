#include "net/listener.h"

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "engine/idle_clock.h"
#include "engine/pump.h"
#include "engine/reply.h"
#include "net/socket_errors.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "platform/windowing.h"

using namespace platform;

HWND socketWindow;
SOCKET listenSocket;
char socketClassName[CLASS_NAME_SIZE];
int listenPort;

namespace {

constexpr int LISTEN_BACKLOG = 5;  // listen raises it to the system's maximum (sockets.h)
constexpr long LISTEN_EVENTS = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;  // 43
constexpr int SOCKET_ADDRESS_LENGTH = static_cast<int>(sizeof(sockaddr_in));
// Connections taken per FD_ACCEPT: every waiting one up to this bound, so a
// flood of connections cannot queue a client behind one turn of the loop per
// connection, nor keep the loop from everyone else.
constexpr int ACCEPT_BATCH_LIMIT = 32;
constexpr WORD DEFAULT_SMTP_PORT = 25;
constexpr char SMTP_SERVICE[] = "smtp";
constexpr int REPLY_GREETING = 220;
constexpr int OPTION_ON = 1;

// The resolver's official name where it knows one, else what gethostname
// gave, else "Unknown System". Blocks for as long as the resolver does.
void LearnLocalHostName() {
  if (gethostname(localHostName, HOST_NAME_SIZE) == SOCKET_ERROR) {
    LoadText(TEXT_UNKNOWN_SYSTEM, localHostName, HOST_NAME_SIZE);
    return;
  }
  localHostName[HOST_NAME_SIZE - 1] = '\0';
  const hostent* entry = gethostbyname(localHostName);
  if (entry != nullptr && entry->h_name != nullptr) {
    CopyText(localHostName, HOST_NAME_SIZE, entry->h_name);
  }
}

// Network byte order: the "Port" setting, else the "smtp" service, else 25.
WORD ListenPortInNetworkOrder() {
  if (listenPort != 0) return htons(static_cast<WORD>(listenPort));
  const servent* service = getservbyname(SMTP_SERVICE, nullptr);
  if (service != nullptr) return static_cast<WORD>(service->s_port);
  return htons(DEFAULT_SMTP_PORT);
}

bool RegisterSocketClass() {
  LoadText(TEXT_SOCKET_CLASS, socketClassName, CLASS_NAME_SIZE);
  WNDCLASSA windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = SocketWindowProc;
  windowClass.hInstance = programInstance;
  windowClass.lpszClassName = socketClassName;
  return RegisterClassA(&windowClass) != 0;
}

// bind, listen and the notification request; false at the first that fails,
// with the socket layer's error recorded for ReportSocketError.
bool OpenListeningSocket() {
  sockaddr_in address;
  address.sin_family = AF_INET;
  address.sin_port = ListenPortInNetworkOrder();
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), SOCKET_ADDRESS_LENGTH) ==
      SOCKET_ERROR) {
    return false;
  }
  if (listen(listenSocket, LISTEN_BACKLOG) == SOCKET_ERROR) return false;
  return WSAAsyncSelect(listenSocket, socketWindow, WM_SOCKET_EVENT, LISTEN_EVENTS) != SOCKET_ERROR;
}

void SetListenerOptions() {
  const int on = OPTION_ON;
  setsockopt(listenSocket, SOL_SOCKET, SO_DEBUG, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(listenSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// FD_NAMED: the look-up of the client's name has ended (or could not be
// made). Its "Connection from" line and greeting come only now, so nothing
// of the client is read or closed before them. `error` is the layer's word
// that the client reset meanwhile: its close follows, and a greeting would
// only fail and alert the operator for a client that is gone.
void GreetClient(Connection* connection, int error) {
  if (!TakePeerName(connection->socket, connection->peerName, PEER_NAME_SIZE)) {
    CopyText(connection->peerName, PEER_NAME_SIZE, inet_ntoa(connection->peerAddress.sin_addr));
  }
  LogEvent(LOG_STAMPED_DEBUG, TEXT_CONNECTION_FROM, connection->peerName);
  if (error != 0) return;
  // From here the report at the end speaks of this client alone: an error
  // left over from before (another client's failed send, a start-up look-up
  // the fallback name settled) would otherwise be alerted again at every
  // greeting, for a client that did nothing wrong.
  WSASetLastError(0);
  char stamp[GREETING_STAMP_LENGTH + 1];
  FormatTimeStamp(stamp, GREETING_STAMP_LENGTH);
  SendReply(connection, REPLY_GREETING, TEXT_GREETING, localHostName, stamp);
  StartIdleClock(connection);
  // Whatever the socket layer recorded last, a failed greeting for one.
  ReportSocketError();
}

// One connection from the backlog, its record and the start of its name's
// look-up (the greeting follows at FD_NAMED); false when none was taken.
bool AcceptOneClient() {
  sockaddr_in address;
  int length = SOCKET_ADDRESS_LENGTH;
  const SOCKET client = accept(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
  if (client == INVALID_SOCKET) return false;
  Connection* connection = ConnectionCreate(client);
  if (connection == nullptr) {
    // No record would ever serve it (its notifications find none), so its
    // descriptor would stay open for the rest of the run.
    closesocket(client);
    return true;
  }
  connection->peerAddress = address;
  // Its name until the look-up ends, should the record close before that
  // (the server's shutdown).
  CopyText(connection->peerName, PEER_NAME_SIZE, inet_ntoa(address.sin_addr));
  if (NamePeerAsync(client, address.sin_addr) == SOCKET_ERROR) GreetClient(connection, 0);
  return true;
}

// Accepts on the listening socket whatever socket the notification named,
// every connection waiting up to the batch's bound.
void AcceptClient() {
  for (int taken = 0; taken < ACCEPT_BATCH_LIMIT && AcceptOneClient(); ++taken) {
  }
}

void ReadFromClient(Connection* connection) {
  const int count = FillReceiveRing(connection);
  if (count == 0) {
    ConnectionClose(connection);
  } else if (count == SOCKET_ERROR) {
    ReportSocketError();
  } else {
    InputPump(connection);
  }
}

// One event, compared whole: a combined value is not one of the four (or
// the layer's FD_NAMED).
void DispatchSocketEvent(Connection* connection, long event, int error) {
  switch (event) {
    case FD_READ:
      ReadFromClient(connection);
      break;
    case FD_WRITE:
      if (FlushSendRing(connection) == SOCKET_ERROR) {
        ReportSocketError();
      } else {
        ReleaseSendRoomHold(connection);
      }
      break;
    case FD_ACCEPT:
      AcceptClient();
      break;
    case FD_CLOSE:
      ConnectionClose(connection);
      break;
    case FD_NAMED:
      GreetClient(connection, error);
      break;
    default:
      ReportSocketError();
      break;
  }
}

// The record a notification names; none for wParam 0 or a value that is not
// a socket id of ours.
Connection* FindNotifiedConnection(WPARAM wParam) {
  if (wParam == 0 || wParam > static_cast<WPARAM>(INVALID_SOCKET)) return nullptr;
  return ConnectionFind(static_cast<SOCKET>(wParam));
}

}  // namespace

int StartListener() {
  LearnLocalHostName();
  if (!RegisterSocketClass()) return 1;
  socketWindow =
      CreateWindowExA(0, socketClassName, "", WS_CHILD, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, mainDialog, 0, programInstance, nullptr);
  if (socketWindow == 0) {
    UnregisterClassA(socketClassName, programInstance);
    return 1;
  }
  listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket == INVALID_SOCKET) {
    ReportSocketError();
    DestroyWindow(socketWindow);
    socketWindow = 0;
    UnregisterClassA(socketClassName, programInstance);
    return 1;
  }
  if (!OpenListeningSocket()) {
    ReportSocketError();
    DestroyWindow(socketWindow);
    socketWindow = 0;
    closesocket(listenSocket);
    listenSocket = INVALID_SOCKET;
    UnregisterClassA(socketClassName, programInstance);
    return 1;
  }
  SetListenerOptions();
  ConnectionCreate(listenSocket);
  idleClockWindow = socketWindow;
  return 0;
}

LRESULT SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Connection* connection = FindNotifiedConnection(wParam);
  if (message == WM_SOCKET_EVENT && connection != nullptr) {
    const auto bits = static_cast<std::uintptr_t>(lParam);
    DispatchSocketEvent(connection, LOWORD(bits), HIWORD(bits));
    return 0;
  }
  if (message == WM_TIMER && wParam == IDLE_TIMER) {
    TickIdleClock();
    return 0;
  }
  if (message == WM_CLOSE) {
    if (connectionList != nullptr) ConnectionClose(connectionList);
    connectionList = nullptr;
    ForgetIdleClocks();
    return WSACleanup();
  }
  return DefWindowProcA(window, message, wParam, lParam);
}
