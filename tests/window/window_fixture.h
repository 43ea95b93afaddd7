// Shared set-up of the window tests: one QApplication per test process on
// the offscreen platform (XDG_RUNTIME_DIR in a private folder), the window
// back end selected, and a pump that runs Qt's loop, which dispatches the
// program's events through the back end's socket notifier.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/operator_ui.h"
#include "platform/qt/operator_face.h"
#include "platform/qt/window_operator.h"
#include "platform/windowing.h"
#include "support/temp_dir.h"

namespace window_test {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// What a test dialog procedure heard.
struct Heard {
  platform::UINT message;
  platform::WPARAM wParam;
};
extern std::vector<Heard> heard;

// Records every message; on WM_CLOSE destroys the dialog, on WM_DESTROY posts
// the quit message, as the program's procedure does.
platform::LRESULT RecordingProc(platform::HWND window, platform::UINT message,
                                platform::WPARAM wParam, platform::LPARAM lParam);
int CountHeard(platform::UINT message, platform::WPARAM wParam);

// Runs Qt's loop until `done` holds; false after a generous hang guard.
bool PumpUntil(const std::function<bool()>& done);
// Runs Qt's loop for what is ready now.
void PumpReady();
// Runs `action` from Qt's loop as soon as `ready` holds (checked from a
// timer), so a test can act on a window that a nested loop shows.
void WhenReady(std::function<bool()> ready, std::function<void()> action);

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A dialog from the template with `procedure`, shown normally.
  platform::HWND MakeDialog(platform::WNDPROC procedure = RecordingProc);
  platform::window::OperatorFace* Face() const { return platform::window::FaceOf(dialog_); }

  platform::HWND dialog_ = 0;
};

}  // namespace window_test
