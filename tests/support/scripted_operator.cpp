/*
 * Puts a faceless back end in place: Activate stores the object for the registered Hand to return,
 * and ShowMessageBox counts the box before running insideBox, which may be empty.
 */
#include "support/scripted_operator.h"

#include <cstdlib>

namespace testsupport {

namespace {

ScriptedOperator* activating;

platform::OperatorBackend* Hand(int*, char**) { return activating; }

}  // namespace

void ScriptedOperator::Activate() {
  activating = this;
  platform::RegisterWindowOperator(Hand);
  if (!platform::UseWindowOperator(nullptr, nullptr)) std::abort();
}

int ScriptedOperator::ShowMessageBox(const char*, const char*, platform::UINT) {
  ++boxes;
  if (insideBox) insideBox();
  return platform::IDOK;
}

}  // namespace testsupport
