#include "platform/io_record.h"

namespace platform {
namespace {

IoRecorder recorder = nullptr;

}  // namespace

void SetIoRecorderForTest(IoRecorder hook) { recorder = hook; }

void RecordIo(IoEvent event, SOCKET socket) {
  if (recorder != nullptr) recorder(event, socket);
}

}  // namespace platform
