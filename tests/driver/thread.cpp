// run_case: what a thread does alike on every platform.

#include "thread.hpp"

#include <utility>

namespace run_case {

void JoiningThread::run_job() noexcept
{
    try {
        job_();
    } catch (...) {
        error_ = std::current_exception();
    }
}

void JoiningThread::join()
{
    wait();
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

} // namespace run_case
