// Test hook: the order of the system calls whose order the server promises.
//
// A reply that vouches for stable storage (Sync=1's 250) must leave after the
// sync it vouches for; the order shows only in the sequence of system calls,
// so while a recorder is set, the layer reports to it each fdatasync that
// succeeded (SyncFile: IoEvent::kSyncData), each fsync of a folder that
// succeeded (SyncFolderOf: kSyncFolder, socket 0) and each send on a socket
// that took bytes (kSend, with the socket's id), as each returns. None set
// (the default, and nullptr): nothing is reported. Not for the program's
// own use.
#pragma once

#include "platform/types.h"

namespace platform {

enum class IoEvent { kSyncData, kSyncFolder, kSend };
using IoRecorder = void (*)(IoEvent event, SOCKET socket);

void SetIoRecorderForTest(IoRecorder recorder);

// Called by the files and sockets layers; inline, so that a send pays one
// test of the pointer and no call while no recorder is set.
extern IoRecorder ioRecorder;
inline void RecordIo(IoEvent event, SOCKET socket) {
  if (ioRecorder != nullptr) ioRecorder(event, socket);
}

}  // namespace platform
