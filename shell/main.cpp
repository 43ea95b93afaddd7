// Entry point: the command line, the "Port" setting, the choice of operator
// back end, then WinMain.
//
//   tavrin [--console | --gui] [--minimized] [--ini FILE] [--help] [--version]
//
// Exit codes: 2 for a bad option, a bad settings file (not a regular file, or
// larger than PROFILE_FILE_MAX) or a bad "Port" setting, found before
// anything is started; 0 for --help, --version and every run of the server.
#include <cstdio>
#include <cstring>

#include "engine/catalogue.h"
#include "net/listener.h"
#include "platform/operator_ui.h"
#include "platform/profile.h"
#include "shell/server.h"

using namespace platform;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr int MESSAGE_SIZE = 1024;  // a usage or error message of the command line
constexpr HINSTANCE THIS_PROGRAM = 1;

enum class Face { Automatic, Console, Window };

struct Options {
  Face face = Face::Automatic;
  bool minimized = false;
  bool help = false;
  bool version = false;
  const char* settingsFile = nullptr;
};

void PrintText(std::FILE* stream, int textId, const char* a = nullptr, const char* b = nullptr) {
  char format[MESSAGE_SIZE];
  char message[MESSAGE_SIZE];
  LoadText(textId, format, MESSAGE_SIZE);
  const int length = ExpandText(message, MESSAGE_SIZE, format, a, b);
  std::fwrite(message, 1, static_cast<std::size_t>(length), stream);
  if (length == 0 || message[length - 1] != '\n') std::fputc('\n', stream);
}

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
  settingsFile = options.settingsFile;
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
  ChooseOperator(options.face, &argc, argv);
  return WinMain(THIS_PROGRAM, 0, "", options.minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
}
