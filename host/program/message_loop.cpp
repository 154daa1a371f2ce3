// The program's message loop for deferred key builds (program.h).
#include <algorithm>
#include <string>

#include "hvrunx/program.h"

namespace hv {

namespace {

constexpr int32_t kEventProgress = 5697;
constexpr int32_t kEventEnd = 5698;

// The loop whose build runs: host events carry no context, and the host calls
// the driver on one thread only, so one is enough. A loop that runs inside
// another's callback takes its place for the time and gives it back.
MessageLoop* runningLoop = nullptr;

}  // namespace

int32_t OnLoopEvent(int32_t event, intptr_t /*argument*/) {
    MessageLoop* loop = runningLoop;
    if (loop == nullptr || (event != kEventProgress && event != kEventEnd)) return 0;
    BuildEvent reported;
    reported.file = loop->running_;
    reported.end = event == kEventEnd;
    if (!reported.end) ++loop->progressEvents_;
    reported.progressEvents = loop->progressEvents_;
    // The driver posts a failed build's error just before its end event.
    reported.error = reported.end ? HvHost_Error() : 0;
    if (!loop->callback_) return 0;
    return loop->callback_(reported) ? 0 : 1;
}

Result ArmDeferredBuild(File& file, int rate) {
    return file.Call(OP_SET_PROPERTY, {0}, {"29446", std::to_string(std::clamp(rate, 1, 100))});
}

Result DisarmDeferredBuild(File& file) { return file.Call(OP_SET_PROPERTY, {0}, {"29446", "0"}); }

MessageLoop::MessageLoop(BuildCallback callback) : callback_(std::move(callback)) {}

MessageLoop::~MessageLoop() {
    if (runningLoop == this) runningLoop = nullptr;
}

void MessageLoop::Watch(File& file) {
    if (std::find(files_.begin(), files_.end(), &file) == files_.end()) files_.push_back(&file);
}

void MessageLoop::Forget(File& file) {
    files_.erase(std::remove(files_.begin(), files_.end(), &file), files_.end());
}

Result MessageLoop::Run() {
    Result last;
    void* window = nullptr;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    while (HvHost_TakeMessage(kDeferredBuildMessage, &window, &wParam, &lParam) != 0) {
        auto* host = reinterpret_cast<HostFile*>(lParam);
        auto watched = std::find_if(files_.begin(), files_.end(), [&](File* f) { return f->Host() == host; });
        if (watched == files_.end()) continue;
        MessageLoop* outer = runningLoop;
        HostEventHandler previous = HvHost_GetEventHandler();
        runningLoop = this;
        running_ = host;
        progressEvents_ = 0;
        HvHost_SetEventHandler(&OnLoopEvent);
        last = (*watched)->Call(OP_RUN_DEFERRED);
        HvHost_SetEventHandler(previous);
        runningLoop = outer;
        running_ = nullptr;
        ++buildsRun_;
    }
    return last;
}

}  // namespace hv
