/*
 * Holds the process-wide settings, zero-filled until their owners write them.
 */
#include "engine/globals.h"

char localHostName[HOST_NAME_SIZE];
platform::HINSTANCE programInstance;
char programCaption[CAPTION_SIZE];
platform::HWND mainDialog;
char mailPath[MAIL_PATH_SIZE];
int logThreshold;
int mailboxFormat;
int syncMailbox;
