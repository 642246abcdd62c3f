// run_case: a thread of the driver's, and a short pause. MinGW's win32
// thread model has no std::thread.
#ifndef PARSE_RECORD_THREAD_HPP
#define PARSE_RECORD_THREAD_HPP

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace run_case {

// A thread that runs `job`; join() waits for it and throws what it threw.
// The destructor joins one not yet joined.
class JoiningThread {
  public:
    explicit JoiningThread(std::function<void()> job);
    JoiningThread(const JoiningThread &) = delete;
    JoiningThread &operator=(const JoiningThread &) = delete;
    JoiningThread(JoiningThread &&) = delete;
    JoiningThread &operator=(JoiningThread &&) = delete;
    ~JoiningThread();
    void join()
    {
        wait();
        if (error_) {
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
    }

  private:
    // On the thread: runs the job, keeps what it threw.
    void run_job() noexcept
    {
        try {
            job_();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void wait(); // the platform's join, where not yet joined
    struct Native;
    std::function<void()> job_;
    std::exception_ptr error_;
    std::unique_ptr<Native> native_;
};

// A millisecond or two, between looks at what cannot be waited for.
void sleep_briefly();

} // namespace run_case

#endif
