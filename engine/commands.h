// The command handlers of the SMTP dialogue.
//
// HandleCommand(connection, commandCode, argument): one command line, the
// argument lower-cased and untrimmed (never none), changed in place. Always 0.
// QUIT closes the record (after queueing 221) and sets quitRequested; its
// memory goes when the last user lets go (see connection.h), so the pump
// that dispatched QUIT may still test ConnectionIsClosed. Every other
// command leaves the record open, and none of them dispatches events.
// ParseAddressArgument(connection, argument, keyword): the path behind
// "keyword:" (blanks and tabs allowed around the keyword), or none after the
// 501 reply.
#pragma once

struct Connection;

int HandleCommand(Connection* connection, int commandCode, char* argument);
char* ParseAddressArgument(Connection* connection, char* argument, const char* keyword);
