// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/sockets.h"
#include "platform/reactor.h"

namespace platform {
int WSAStartup(WORD versionRequested, WSADATA* data) { return {}; }
int WSACleanup() { return {}; }
int WSAGetLastError() { return {}; }
void WSASetLastError(int code) {  }
SOCKET socket(int family, int type, int protocol) { return {}; }
int bind(SOCKET s, const sockaddr* address, int length) { return {}; }
int listen(SOCKET s, int backlog) { return {}; }
SOCKET accept(SOCKET s, sockaddr* address, int* length) { return {}; }
int recv(SOCKET s, char* buffer, int length, int flags) { return {}; }
int send(SOCKET s, const char* buffer, int length, int flags) { return {}; }
int closesocket(SOCKET s) { return {}; }
int getsockopt(SOCKET s, int level, int name, char* value, int* length) { return {}; }
int setsockopt(SOCKET s, int level, int name, const char* value, int length) { return {}; }
int gethostname(char* name, int length) { return {}; }
hostent* gethostbyname(const char* name) { return {}; }
hostent* gethostbyaddr(const char* address, int length, int type) { return {}; }
servent* getservbyname(const char* name, const char* protocol) { return {}; }
char* inet_ntoa(in_addr address) { return {}; }
WORD htons(WORD value) { return {}; }
WORD ntohs(WORD value) { return {}; }
DWORD htonl(DWORD value) { return {}; }
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) { return {}; }
void SetReadPaused(SOCKET s, bool paused) {  }
SOCKET AdoptDescriptor(int descriptor) { return {}; }
int DescriptorOf(SOCKET s) { return {}; }
namespace reactor {
void FlushSocketInterest() {}
void NoteSocketReady(SOCKET id, std::uint32_t epollEvents) {}
bool TakeSocketMessage(MSG* message) { return false; }
bool HasSocketMessage() { return false; }
SOCKET BeginSocketDispatch(const MSG& message) { return 0; }
void EndSocketDispatch(SOCKET guarded) {}
}  // namespace reactor
}  // namespace platform
