// The spool file of one message and its envelope lines.
//
// CreateSpool makes a new, empty file in the current directory named from
// "TAVRIN" (GetTempFileNameA) and opens it for writing, exclusively; it gives
// the handle and writes the path into name (SPOOL_NAME_SIZE bytes), or
// HFILE_ERROR when no spool can be made.
// WriteEnvelopeHeader writes the record's first five lines, each composed
// whole (never cut), and adds "Message from: %s  to: %s" to the log list.
#pragma once

#include "platform/types.h"

struct Connection;

platform::HFILE CreateSpool(char* name);
void WriteEnvelopeHeader(Connection* connection, platform::HFILE spoolFile, const char* peerName,
                         const char* sender, const char* recipient);
