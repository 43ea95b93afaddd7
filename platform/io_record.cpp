/*
 * Keeps the one hook pointer RecordIo tests; setting another replaces it, unsynchronized.
 */
#include "platform/io_record.h"

namespace platform {

IoRecorder ioRecorder = nullptr;

void SetIoRecorderForTest(IoRecorder hook) { ioRecorder = hook; }

}  // namespace platform
