// An operator back end that is the console in everything but what a test
// overrides (its boxes, its viewer, its chooser): the window is never
// minimized, so alerts come as boxes.
#pragma once

#include "platform/operator_backend.h"

namespace testsupport {

// Each override either passes its arguments unchanged to the console back end or gives a fixed
// answer, so a test derives from this and replaces just the calls it wants to watch. It keeps no
// state of its own.
class ConsoleForwardingOperator : public platform::OperatorBackend {
 public:
  bool CreateFace(platform::HWND d, const char* t) override { return console().CreateFace(d, t); }
  void DestroyFace(platform::HWND d) override { console().DestroyFace(d); }
  void Show(platform::HWND d, int c) override { console().Show(d, c); }
  bool IsMinimized(platform::HWND) override { return false; }
  void AddLogLine(platform::HWND d, const char* l) override { console().AddLogLine(d, l); }
  void ResetLog(platform::HWND d) override { console().ResetLog(d); }
  void SetItemText(platform::HWND d, int i, const char* t) override {
    console().SetItemText(d, i, t);
  }
  void SetRadioChecked(platform::HWND d, int f, int l, int c) override {
    console().SetRadioChecked(d, f, l, c);
  }
  void SetTitle(platform::HWND d, const char* t) override { console().SetTitle(d, t); }
  void ShowMinimizedPicture(platform::HWND d, platform::HICON i) override {
    console().ShowMinimizedPicture(d, i);
  }
  void SetMenuItemGrayed(platform::HWND d, platform::UINT i, bool g) override {
    console().SetMenuItemGrayed(d, i, g);
  }
  int ShowMessageBox(const char* t, const char* c, platform::UINT y) override {
    return console().ShowMessageBox(t, c, y);
  }
  // Dropped, not forwarded.
  void Beep(platform::UINT) override {}
  // False with the structure untouched is what a cancelled file dialog gives; a test that needs a
  // file chosen overrides this.
  bool ChooseFile(platform::OPENFILENAMEA*) override { return false; }
  platform::UINT ViewFile(const char* path) override { return console().ViewFile(path); }
  void EchoAlert(const char* line) override { console().EchoAlert(line); }

 protected:
  // Fetched anew on each call, not kept in a member. Protected, so that a derived override can
  // record a call and still hand it on to the console.
  static platform::OperatorBackend& console() { return platform::ConsoleOperator(); }
};

}  // namespace testsupport
