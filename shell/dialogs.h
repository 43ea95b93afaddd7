// Numbers of the operator window's controls and icons, shared by the window
// procedure, the window template (resources/tavrin.ui) and the icons.
#pragma once

constexpr int IDC_LOG_LIST = 101;          // logList
constexpr int IDC_MAIL_PATH_FIELD = 102;   // mailPathField
constexpr int IDC_MAIL_PATH_BUTTON = 103;  // mailPathButton, the default button
constexpr int IDC_MAILBOX_PICTURE = 104;   // mailboxPicture
constexpr int IDI_MAILBOX_CLOSED = 105;    // no new mail
constexpr int IDI_MAILBOX_OPEN = 106;      // new mail
constexpr int IDC_HOST_NAME_FIELD = 107;   // hostNameField
constexpr int IDC_NORMAL_LOGGING = 108;    // normalLoggingButton
constexpr int IDC_DEBUG_LOGGING = 109;     // debugLoggingButton
