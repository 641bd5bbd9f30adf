// A stage listener for callers outside a job (tests, benchmarks, fuzz targets): it drops events
// and failures, declines recoverable errors and never has a command.
#pragma once

#include "stage_listener.h"

namespace zyr {

class CQuietListener final : public IStageListener {
 public:
  void OnEvent(const SStageEvent&) override {}
  void OnError(const SErrorEvent&) override {}
  bool OnRecoverableError(const SErrorEvent&) override { return false; }
  bool HasCommand() override { return false; }
  void PopCommand(SJobCommand&) override {}
  void OnTaskFinished() override {}
};

}  // namespace zyr
