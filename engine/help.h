// HELP: one topic's help text (the command list for HELP's own), as one 214
// reply closed by "End of %s info" with the topic word in capitals. The
// commands find the topic's row (commands.h) and pass its text number and
// word.
#pragma once

struct Connection;

void SendHelp(Connection* connection, int helpText, const char* topicWord);
