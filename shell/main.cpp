// Entry point: the command line, the user folder, the "Port" setting, the
// choice of operator back end, then WinMain.
//
//   tavrin [--console | --gui] [--minimized] [--user] [--ini FILE] [--help]
//          [--version]
//
// --user runs in the user folder (platform/user_folder.h), made when missing,
// and writes the first-run tavrin.ini there when none is; a relative --ini
// names a file of the folder TAVRIN was started in, and wins over the user
// folder's tavrin.ini.
//
// Exit codes: 2 for a bad option, a user folder that cannot be made, a bad
// settings file (not a regular file, or larger than PROFILE_FILE_MAX) or a bad
// "Port" setting (a port below 1024 other than 25 counts as bad while the
// process holds the right to bind such ports without being root, so that the
// right granted for the mail port lends no other), all found before anything
// is started; 0 for --help, --version and every run of the server.
#include <cstdio>
#include <cstring>

#include "engine/catalogue.h"
#include "net/listener.h"
#include "platform/operator_ui.h"
#include "platform/privileges.h"
#include "platform/profile.h"
#include "platform/user_folder.h"
#include "shell/server.h"

using namespace platform;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr HINSTANCE THIS_PROGRAM = 1;
constexpr int FIRST_UNPRIVILEGED_PORT = 1024;
constexpr int MAIL_PORT = 25;  // the one privileged port the bind right is for
constexpr int FIRST_RUN_SETTINGS_SIZE = 2048;

// --ini's file made absolute before --user changes the folder.
char absoluteSettingsFile[FOLDER_PATH_SIZE];

enum class Face { Automatic, Console, Window };

struct Options {
  Face face = Face::Automatic;
  bool minimized = false;
  bool user = false;
  bool help = false;
  bool version = false;
  const char* settingsFile = nullptr;
};

int BadUsage(int textId, const char* a = nullptr) {
  PrintText(stderr, textId, a);
  PrintText(stderr, TEXT_USAGE);
  return EXIT_USAGE;
}

// EXIT_OK when every argument is a known option; else the message and usage
// are on standard error and the result is EXIT_USAGE.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    Face face = Face::Automatic;
    if (std::strcmp(argument, "--console") == 0) {
      face = Face::Console;
    } else if (std::strcmp(argument, "--gui") == 0) {
      face = Face::Window;
    } else if (std::strcmp(argument, "--minimized") == 0) {
      options->minimized = true;
    } else if (std::strcmp(argument, "--user") == 0) {
      options->user = true;
    } else if (std::strcmp(argument, "--help") == 0) {
      options->help = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      options->version = true;
    } else if (std::strcmp(argument, "--ini") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return BadUsage(TEXT_OPTION_NEEDS_FILE, argument);
      options->settingsFile = argv[++i];
    } else {
      return BadUsage(TEXT_BAD_OPTION, argument);
    }
    if (face != Face::Automatic) {
      if (options->face != Face::Automatic && options->face != face) {
        return BadUsage(TEXT_OPTIONS_CLASH);
      }
      options->face = face;
    }
  }
  return EXIT_OK;
}

// The window where a display and a window back end are there, else the
// console. --gui tries the window whatever the environment says (a toolkit
// platform without a display, such as an offscreen one, will do) and says so
// when it falls back. The toolkit keeps argc and argv for the whole run.
void ChooseOperator(Face face, int* argc, char** argv) {
  const bool tryWindow =
      face == Face::Window || (face == Face::Automatic && WindowOperatorAvailable());
  if (tryWindow && UseWindowOperator(argc, argv)) return;
  if (face == Face::Window) PrintText(stderr, TEXT_NO_WINDOW);
  UseConsoleOperator();
}

// The first-run tavrin.ini, every key with its comment; never replaces one
// that is there. A file that cannot be written is said, and the defaults
// serve.
void WriteFirstRunSettings() {
  char text[FIRST_RUN_SETTINGS_SIZE];
  const int length = LoadText(TEXT_FIRST_RUN_SETTINGS, text, FIRST_RUN_SETTINGS_SIZE);
  if (CreateFileOnce(SettingsFileName(), text, length) == FileOnceResult::Failed) {
    PrintText(stderr, TEXT_FIRST_RUN_UNWRITTEN, SettingsFileName());
  }
}

// --user: the settings file named is fixed against the start folder first,
// then the process moves into the user folder. EXIT_USAGE, said on standard
// error, when the folder cannot be found, made or entered.
int EnterUserFolder(Options* options) {
  if (options->settingsFile != nullptr &&
      MakeAbsolutePath(options->settingsFile, absoluteSettingsFile, FOLDER_PATH_SIZE)) {
    options->settingsFile = absoluteSettingsFile;
  }
  char folder[FOLDER_PATH_SIZE];
  if (!FindUserFolder(folder, FOLDER_PATH_SIZE) || !MakeUserFolder(folder) ||
      !EnterFolder(folder)) {
    PrintText(stderr, TEXT_NO_USER_FOLDER, folder);
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

// A privileged port other than the mail port, asked for by a process that
// may bind it only through the capability.
bool LendsPrivilegedPort(int port) {
  return port != 0 && port < FIRST_UNPRIVILEGED_PORT && port != MAIL_PORT &&
         HoldsBindRightWithoutRoot();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed != EXIT_OK) return parsed;
  if (options.help) {
    PrintText(stdout, TEXT_USAGE);
    return EXIT_OK;
  }
  if (options.version) {
    PrintText(stdout, TEXT_TITLE);
    return EXIT_OK;
  }
  if (options.user) {
    const int entered = EnterUserFolder(&options);
    if (entered != EXIT_OK) return entered;
  }
  settingsFile = options.settingsFile;
  if (options.user && settingsFile == nullptr) WriteFirstRunSettings();
  const ProfileFileState settingsState = CheckProfileFile(SettingsFileName());
  if (settingsState == ProfileFileState::NotRegular ||
      settingsState == ProfileFileState::TooLarge) {
    PrintText(stderr,
              settingsState == ProfileFileState::NotRegular ? TEXT_SETTINGS_NOT_REGULAR
                                                            : TEXT_SETTINGS_TOO_LARGE,
              SettingsFileName());
    return EXIT_USAGE;
  }
  char rawPort[RAW_PORT_SIZE];
  if (!ReadPortSetting(SettingsFileName(), &listenPort, rawPort)) {
    PrintText(stderr, TEXT_BAD_PORT, rawPort, SettingsFileName());
    return EXIT_USAGE;
  }
  if (LendsPrivilegedPort(listenPort)) {
    PrintText(stderr, TEXT_LENT_PORT, rawPort, SettingsFileName());
    return EXIT_USAGE;
  }
  ChooseOperator(options.face, &argc, argv);
  return WinMain(THIS_PROGRAM, 0, "", options.minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
}
