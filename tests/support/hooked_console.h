// A recording console that lets a test act at a chosen moment: when the progress moves, when the
// operation hands it the window's events, when a status is shown.
#pragma once

#include <functional>
#include <string_view>

#include "support/recording_console.h"

namespace vellumin::testing {

class HookedConsole : public RecordingConsole {
  public:
    std::function<void(int)> onProgress;
    std::function<void()> onDispatch;
    std::function<void(std::string_view)> onStatus;

    void SetProgress(int position) override {
        RecordingConsole::SetProgress(position);
        if (onProgress)
            onProgress(position);
    }
    void DispatchPendingEvent() override {
        RecordingConsole::DispatchPendingEvent();
        if (onDispatch)
            onDispatch();
    }
    void SetStatus(std::string_view text) override {
        RecordingConsole::SetStatus(text);
        if (onStatus)
            onStatus(text);
    }
};

}  // namespace vellumin::testing
