// A console that records what an operation tells the operator, in order, for tests to judge.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "link/console.h"

namespace vellumin::testing {

struct ChooserCall {
    FileKind kind;
    std::string key;
    std::string title;
};

class RecordingConsole : public Console {
  public:
    // Everything shown, in order: "status: TEXT", "error: TEXT".
    std::vector<std::string> events;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<std::int32_t> byteCounts;
    std::vector<int> progress;
    int progressRange = 100;
    int refreshes = 0;
    int repaints = 0;
    int dispatches = 0;
    std::vector<ChooserCall> chooserCalls;
    // Answers for the choosers, in order; when none is left the chooser is cancelled.
    std::deque<FileChoice> answers;
    // What a cancelled chooser returns as the remembered path.
    std::string remembered;

    void SetStatus(std::string_view text) override {
        statuses.emplace_back(text);
        events.push_back("status: " + std::string(text));
    }
    void SetByteCount(std::int32_t count) override { byteCounts.push_back(count); }
    void RefreshConsole() override { ++refreshes; }
    void SetProgressRange(int upper) override { progressRange = upper; }
    void SetProgress(int position) override { progress.push_back(position); }
    void RepaintNow() override { ++repaints; }
    void ShowError(std::string_view text) override {
        errors.emplace_back(text);
        events.push_back("error: " + std::string(text));
    }
    FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) override {
        chooserCalls.push_back({kind, std::string(key), std::string(title)});
        events.push_back("choose: " + std::string(key));
        if (answers.empty())
            return {false, remembered};
        FileChoice answer = answers.front();
        answers.pop_front();
        if (!answer.accepted)
            return {false, remembered};
        remembered = answer.path;
        return answer;
    }
    void DispatchPendingEvent() override { ++dispatches; }

    void Accept(const std::string& path) { answers.push_back({true, path}); }
    void Cancel() { answers.push_back({false, {}}); }

    bool SawStatus(std::string_view text) const {
        for (const auto& s : statuses) {
            if (s == text)
                return true;
        }
        return false;
    }
    std::string LastStatus() const { return statuses.empty() ? std::string() : statuses.back(); }
};

}  // namespace vellumin::testing
