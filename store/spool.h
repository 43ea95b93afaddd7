// The spool file of one message and its envelope lines: the one place that
// makes, writes, closes and deletes spools.
//
// CreateSpool makes a new, empty file in the current directory named from
// "TAVRIN" (GetTempFileNameA) and opens it for writing, exclusively; it gives
// the handle and writes the path into name (SPOOL_NAME_SIZE bytes), or
// HFILE_ERROR when no spool can be made (no file is left behind then).
// WriteEnvelopeHeader writes the record's first five lines, each composed
// whole (never cut), and adds "Message from: %s  to: %s" to the log list
// (no stamp, no level test). It keeps the time of DATA in the record's
// messageTime (the mbox From_ line's date, see delivery.h). It starts the spool's write record
// afresh: spoolWriteFailed is cleared, then set if one of its writes fails.
//
// WriteSpool(connection, bytes, count) appends to the connection's open spool
// (nothing when none is open or count is not positive); CloseSpool closes it
// and marks the record as without one, true when there was one. A write that
// fails, or a close whose last buffered bytes fail, sets spoolWriteFailed: the
// spool is short, and delivery refuses it rather than pass it off as whole
// (see delivery.h). DeleteSpool removes a spool file by name.
#pragma once

#include "platform/types.h"

struct Connection;

// One envelope line composed whole: two values of 127 characters, a dotted
// address, a host name of 127 and the line's own words fit with room to spare.
constexpr int ENVELOPE_LINE_SIZE = 512;

platform::HFILE CreateSpool(char* name);
void WriteEnvelopeHeader(Connection* connection, platform::HFILE spoolFile, const char* peerName,
                         const char* sender, const char* recipient);
void WriteSpool(Connection* connection, const char* bytes, int count);
bool CloseSpool(Connection* connection);
void DeleteSpool(const char* spoolName);
