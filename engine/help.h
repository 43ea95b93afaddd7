// HELP: the command list, or one command's help text, as one 214 reply closed
// by "End of %s info" with the topic word in capitals.
#pragma once

struct Connection;

void SendHelp(Connection* connection, const char* topic);
