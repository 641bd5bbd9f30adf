// A stage listener that takes every event and failure without a word, approves every recoverable
// one and has no commands: for code that needs a listener but whose reports nobody reads.
#pragma once

#include "stage_listener.h"

namespace zyr {
namespace test {

class CQuietListener final : public IStageListener {
 public:
  void OnEvent(const SStageEvent&) override {}
  void OnError(const SErrorEvent&) override {}
  bool OnRecoverableError(const SErrorEvent&) override { return true; }
  bool HasCommand() override { return false; }
  void PopCommand(SJobCommand&) override {}
  bool TakeCancel() override { return false; }
  void OnTaskFinished() override {}
};

}  // namespace test
}  // namespace zyr
