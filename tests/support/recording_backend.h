// A back end double of the operator interface that records, in order, what
// the operator would notice, and can be put in place of the console.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/operator_backend.h"

namespace testsupport {

class RecordingBackend final : public platform::OperatorBackend {
 public:
  // Selects this back end (through the window back end's registration);
  // the destructor puts the console back.
  RecordingBackend();
  ~RecordingBackend() override;
  RecordingBackend(const RecordingBackend&) = delete;
  RecordingBackend& operator=(const RecordingBackend&) = delete;

  bool minimized = false;
  bool faceFails = false;
  // "box CAPTION TYPE: TEXT", "beep TYPE", "echo: LINE", "add: LINE",
  // "reset", "item N: TEXT", "radio F-L: C", "title: T", "picture: H",
  // "grayed ITEM: 0|1", "face", "no face", "show N".
  std::vector<std::string> seen;
  bool recordLogLines = false;
  // Called inside ShowMessageBox, as a box's nested loop runs other handlers.
  std::function<void()> whileBoxOpen;
  // The chooser's answer: the full path it gives, or empty for a cancel;
  // chooserSeen is the record it was last given.
  std::string chooserAnswer;
  const platform::OPENFILENAMEA* chooserSeen = nullptr;

  bool CreateFace(platform::HWND, const char*) override;
  void DestroyFace(platform::HWND) override;
  void Show(platform::HWND, int showCommand) override;
  bool IsMinimized(platform::HWND) override { return minimized; }
  void AddLogLine(platform::HWND, const char* line) override;
  void ResetLog(platform::HWND) override;
  void SetItemText(platform::HWND, int item, const char* text) override;
  void SetRadioChecked(platform::HWND, int first, int last, int checked) override;
  void SetTitle(platform::HWND, const char* title) override;
  void ShowMinimizedPicture(platform::HWND, platform::HICON icon) override;
  void SetMenuItemGrayed(platform::HWND, platform::UINT item, bool grayed) override;
  int ShowMessageBox(const char* text, const char* caption, platform::UINT type) override;
  void Beep(platform::UINT type) override;
  bool ChooseFile(platform::OPENFILENAMEA* chooser) override;
  platform::UINT ViewFile(const char*) override { return 2; }
  void EchoAlert(const char* line) override;
};

}  // namespace testsupport
