/*
 * Stands in for the operator's interface and appends a line of text to `seen` for what reaches it,
 * so a test can check both wording and order. The constructor publishes the object in a file-level
 * pointer, which the registered factory hands to the platform layer; the destructor brings the
 * console back. Only one instance should live at a time, as they would share that pointer.
 */
#include "support/recording_backend.h"

#include <algorithm>

namespace testsupport {

namespace {

RecordingBackend* current = nullptr;
platform::OperatorBackend* MakeCurrent(int*, char**) { return current; }

}  // namespace

RecordingBackend::RecordingBackend() {
  // Set before the back end is selected, so that the factory has an object to return.
  current = this;
  platform::RegisterWindowOperator(&MakeCurrent);
  platform::UseWindowOperator(nullptr, nullptr);
}

RecordingBackend::~RecordingBackend() {
  // The factory is withdrawn and the console selected before the pointer is cleared.
  platform::RegisterWindowOperator(nullptr);
  platform::UseConsoleOperator();
  current = nullptr;
}

bool RecordingBackend::CreateFace(platform::HWND, const char*) {
  seen.push_back(faceFails ? "no face" : "face");
  return !faceFails;
}

void RecordingBackend::DestroyFace(platform::HWND) { seen.push_back("destroy face"); }

void RecordingBackend::Show(platform::HWND, int showCommand) {
  seen.push_back("show " + std::to_string(showCommand));
}

void RecordingBackend::AddLogLine(platform::HWND, const char* line) {
  // Off by default, so log traffic does not crowd out the other entries a test compares.
  if (recordLogLines) seen.push_back(std::string("add: ") + line);
}

void RecordingBackend::ResetLog(platform::HWND) {
  if (recordLogLines) seen.push_back("reset");
}

void RecordingBackend::SetItemText(platform::HWND, int item, const char* text) {
  seen.push_back("item " + std::to_string(item) + ": " + text);
}

void RecordingBackend::SetRadioChecked(platform::HWND, int first, int last, int checked) {
  seen.push_back("radio " + std::to_string(first) + "-" + std::to_string(last) + ": " +
                 std::to_string(checked));
}

void RecordingBackend::SetTitle(platform::HWND, const char* title) {
  seen.push_back(std::string("title: ") + title);
}

void RecordingBackend::ShowMinimizedPicture(platform::HWND, platform::HICON icon) {
  seen.push_back("picture: " + std::to_string(icon));
}

bool RecordingBackend::ChooseFile(platform::OPENFILENAMEA* chooser) {
  chooserSeen = chooser;
  if (chooserAnswer.empty()) return false;
  // std::string::copy writes no terminator, so the next line adds it. With nMaxFile 8 and a
  // 10-character answer, 7 characters are copied and the zero goes to index 7. nMaxFile must be at
  // least 1.
  chooserAnswer.copy(chooser->lpstrFile, chooser->nMaxFile - 1);
  chooser->lpstrFile[std::min<std::size_t>(chooserAnswer.size(), chooser->nMaxFile - 1)] = '\0';
  return true;
}

void RecordingBackend::SetMenuItemGrayed(platform::HWND, platform::UINT item, bool grayed) {
  seen.push_back("grayed " + std::to_string(item) + ": " + (grayed ? "1" : "0"));
}

int RecordingBackend::ShowMessageBox(const char* text, const char* caption, platform::UINT type) {
  seen.push_back("box " + std::string(caption) + " " + std::to_string(type) + ": " + text);
  // Runs after the box is recorded, so entries made by nested handlers follow the box's own.
  if (whileBoxOpen) whileBoxOpen();
  return platform::IDOK;
}

void RecordingBackend::Beep(platform::UINT type) { seen.push_back("beep " + std::to_string(type)); }

void RecordingBackend::EchoAlert(const char* line) { seen.push_back(std::string("echo: ") + line); }

}  // namespace testsupport
