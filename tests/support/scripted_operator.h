// An operator back end without a face for tests and the fuzzer: the window
// is never minimized, so alerts come as warning boxes, and the box runs the
// test's code where a real box would run a nested event loop (which may
// dispatch any other handler, the close of the very connection included).
#pragma once

#include <functional>

#include "platform/operator_backend.h"

namespace testsupport {

class ScriptedOperator : public platform::OperatorBackend {
 public:
  std::function<void()> insideBox;
  int boxes = 0;

  // Makes this the active back end (until UseConsoleOperator).
  void Activate();

  bool CreateFace(platform::HWND, const char*) override { return true; }
  void DestroyFace(platform::HWND) override {}
  void Show(platform::HWND, int) override {}
  bool IsMinimized(platform::HWND) override { return false; }
  void AddLogLine(platform::HWND, const char*) override {}
  void ResetLog(platform::HWND) override {}
  void SetItemText(platform::HWND, int, const char*) override {}
  void SetRadioChecked(platform::HWND, int, int, int) override {}
  void SetTitle(platform::HWND, const char*) override {}
  void ShowMinimizedPicture(platform::HWND, platform::HICON) override {}
  void SetMenuItemGrayed(platform::HWND, platform::UINT, bool) override {}
  int ShowMessageBox(const char*, const char*, platform::UINT) override;
  void Beep(platform::UINT) override {}
  bool ChooseFile(platform::OPENFILENAMEA*) override { return false; }
  // The viewer always starts.
  platform::UINT ViewFile(const char*) override { return 33; }
  void EchoAlert(const char*) override {}
};

}  // namespace testsupport
