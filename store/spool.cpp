/*
 * Makes, fills, closes and deletes the temporary file that holds one message. The envelope lines
 * are composed one at a time in a single static buffer and written to a handle passed in, while
 * the text goes to the handle kept in the connection. Both paths meet in WriteBytes, so a failure
 * in either leaves the same mark on the connection, which stays until the next envelope is begun.
 */
#include "store/spool.h"

#include <cstring>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace {

// The template of an envelope line, before its values go in.
constexpr int ENVELOPE_FORMAT_SIZE = 80;
// The 16 covers a dotted address, at most 15 characters, and the NUL.
static_assert(ENVELOPE_LINE_SIZE > ENVELOPE_FORMAT_SIZE + PEER_NAME_SIZE + HOST_NAME_SIZE + 16,
              "the trace line, the longest, is never cut");
static_assert(ENVELOPE_LINE_SIZE > ENVELOPE_FORMAT_SIZE + 2 * PATH_TEXT_SIZE,
              "the message line is never cut");

constexpr char SPOOL_DIRECTORY[] = ".";
constexpr char SPOOL_PREFIX[] = "TAVRIN";

// Shared by all connections: each ComposeLine overwrites the line before, so a line must be
// written or logged before the next is composed.
char envelopeFormat[ENVELOPE_FORMAT_SIZE];
char envelopeLine[ENVELOPE_LINE_SIZE];

// Composes text `textId` with up to three values into envelopeLine; its length.
int ComposeLine(int textId, const char* a, const char* b = nullptr, const char* c = nullptr) {
  LoadText(textId, envelopeFormat, ENVELOPE_FORMAT_SIZE);
  return ExpandText(envelopeLine, ENVELOPE_LINE_SIZE, envelopeFormat, a, b, c);
}

// Every spool write goes through here, so that each failure marks the spool
// short.
void WriteBytes(Connection* connection, platform::HFILE spoolFile, const char* bytes, int count) {
  // A failed write and a partial one, as on a full disk, both return something other than length.
  const auto length = static_cast<platform::UINT>(count);
  if (platform::_lwrite(spoolFile, bytes, length) != length) connection->spoolWriteFailed = 1;
}

void WriteLine(Connection* connection, platform::HFILE spoolFile, int length) {
  WriteBytes(connection, spoolFile, envelopeLine, length);
}

}  // namespace

platform::HFILE CreateSpool(char* name) {
  char made[platform::MAX_PATH];
  if (platform::GetTempFileNameA(SPOOL_DIRECTORY, SPOOL_PREFIX, 0, made) == 0)
    return platform::HFILE_ERROR;
  // A path of exactly SPOOL_NAME_SIZE characters is refused too, since its NUL would not fit in
  // name.
  if (std::strlen(made) >= static_cast<std::size_t>(SPOOL_NAME_SIZE)) {
    DeleteSpool(made);
    return platform::HFILE_ERROR;
  }
  platform::OFSTRUCT info;
  // With 0 as its number GetTempFileNameA has already created the file, so OF_CREATE here reopens
  // it empty.
  const platform::HFILE file = platform::OpenFile(
      made, &info, platform::OF_CREATE | platform::OF_WRITE | platform::OF_SHARE_EXCLUSIVE);
  if (file == platform::HFILE_ERROR) {
    // The name was made for us alone; an empty stray file helps nobody.
    DeleteSpool(made);
    return platform::HFILE_ERROR;
  }
  std::memcpy(name, made, std::strlen(made) + 1);
  return file;
}

void WriteEnvelopeHeader(Connection* connection, platform::HFILE spoolFile, const char* peerName,
                         const char* sender, const char* recipient) {
  // Must come before the first write, or a failure among the envelope lines would be forgotten.
  connection->spoolWriteFailed = 0;
  connection->messageTime = platform::time(nullptr);
  char stamp[STAMP_SIZE];
  FormatTimeStamp(stamp, LOG_STAMP_LENGTH);

  WriteLine(connection, spoolFile, ComposeLine(TEXT_RECORD_FROM, sender, stamp));
  WriteLine(connection, spoolFile, ComposeLine(TEXT_RECORD_ENVELOPE_TO, recipient));
  WriteLine(connection, spoolFile, ComposeLine(TEXT_RECORD_RETURN_PATH, sender));
  const int traceText = (connection->options & OPTION_EIGHT_BIT_BODY) != 0
                            ? TEXT_RECORD_RECEIVED_8BIT
                            : TEXT_RECORD_RECEIVED;
  const char* dotted = platform::inet_ntoa(connection->peerAddress.sin_addr);
  WriteLine(connection, spoolFile, ComposeLine(traceText, peerName, dotted, localHostName));

  // Reuses envelopeLine, so it has to follow the last envelope write.
  ComposeLine(TEXT_MESSAGE_FROM, sender, recipient);
  AddLogLine(envelopeLine);
}

void WriteSpool(Connection* connection, const char* bytes, int count) {
  // A negative count would turn into a huge unsigned length in WriteBytes.
  if (connection->spoolFile == platform::HFILE_ERROR || count <= 0) return;
  WriteBytes(connection, connection->spoolFile, bytes, count);
}

bool CloseSpool(Connection* connection) {
  if (connection->spoolFile == platform::HFILE_ERROR) return false;
  if (platform::_lclose(connection->spoolFile) == platform::HFILE_ERROR) {
    connection->spoolWriteFailed = 1;
  }
  // Forgotten even when the close failed, so a second call returns false and later writes do
  // nothing; true therefore doesn't mean the spool is whole.
  connection->spoolFile = platform::HFILE_ERROR;
  return true;
}

void DeleteSpool(const char* spoolName) {
  platform::OFSTRUCT info;
  platform::OpenFile(spoolName, &info, platform::OF_DELETE);
}
