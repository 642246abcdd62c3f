// run_case's threads on Windows: CreateThread.

#include "errors.hpp"
#include "thread.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

namespace run_case {

struct JoiningThread::Native {
    HANDLE handle{nullptr};
    static DWORD WINAPI start(LPVOID self)
    {
        static_cast<JoiningThread *>(self)->run_job();
        return 0;
    }
};

JoiningThread::JoiningThread(std::function<void()> job)
    : job_{std::move(job)}, native_{std::make_unique<Native>()}
{
    native_->handle = CreateThread(nullptr, 0, &Native::start, this, 0, nullptr);
    if (native_->handle == nullptr) {
        throw Broken{"cannot start a thread"};
    }
}

JoiningThread::~JoiningThread() { wait(); }

void JoiningThread::wait()
{
    if (native_->handle != nullptr) {
        WaitForSingleObject(native_->handle, INFINITE);
        CloseHandle(native_->handle);
        native_->handle = nullptr;
    }
}

void sleep_briefly() { Sleep(1); }

} // namespace run_case
