// run_case's threads on Linux: std::thread.

#include "thread.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace run_case {

struct JoiningThread::Native {
    std::thread thread;
};

JoiningThread::JoiningThread(std::function<void()> job)
    : job_{std::move(job)}, native_{std::make_unique<Native>()}
{
    // Started in the body, once job_ and native_ are set: the new thread may enter run_job on this
    // object at once.
    native_->thread = std::thread{[this] { run_job(); }};
}

JoiningThread::~JoiningThread() { wait(); }

void JoiningThread::wait()
{
    // No longer joinable after one join, so the destructor's wait does nothing after an earlier
    // one; a second join would throw.
    if (native_->thread.joinable()) {
        native_->thread.join();
    }
}

void sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds{2}); }

} // namespace run_case
