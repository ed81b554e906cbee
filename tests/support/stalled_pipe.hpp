// SPDX-License-Identifier: MIT
// A named pipe that a call waits on for ever unless it is cancelled: no writer comes, or one
// sends the first bytes and then keeps the pipe open, sending nothing more. And one that a
// writer fills and closes, for a call that reads an image from a pipe.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

class StalledPipe {
  public:
    // The pipe at path; with first bytes, a writer sends them once the call opens its end.
    StalledPipe(const std::string& path, std::vector<std::uint8_t> first)
        : path_(path), first_(std::move(first)) {
        ::mkfifo(path_.c_str(), 0600);
        if (!first_.empty()) {
            writer_ = std::thread([this] {
                const int fd = ::open(path_.c_str(), O_WRONLY);  // waits for the call's open
                if (fd < 0) {
                    return;
                }
                [[maybe_unused]] const auto sent = ::write(fd, first_.data(), first_.size());
                wait_for_release();
                ::close(fd);
            });
        }
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;
    ~StalledPipe() {
        release();
        if (writer_.joinable()) {
            writer_.join();
        }
    }

    // Runs call, asking it to cancel (cancel()) after ~200 ms from another thread. When the
    // call has not returned 20 s later, the pipe is ended (a writer comes and goes) so that
    // the test fails on the call's result instead of hanging.
    template <class Call>
    auto run_cancelled(const std::function<void()>& cancel, Call call) {
        std::atomic<bool> returned = false;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel();
            for (int slice = 0; slice < 200 && !returned; ++slice) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!returned) {
                release();
                const int fd = ::open(path_.c_str(), O_RDWR);  // never waits
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });
        auto result = call();
        returned = true;
        canceller.join();
        release();
        return result;
    }

  private:
    void wait_for_release() {
        while (!released_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void release() { released_ = true; }

    std::string path_;
    std::vector<std::uint8_t> first_;
    std::atomic<bool> released_ = false;
    std::thread writer_;
};

// A named pipe at path that a writer sends bytes through once, then closes. A call that
// stops reading early does not hold the writer up: at the end the pipe is opened for reading
// and closed again, which ends a writer waiting to open it, and a write with no reader left
// fails (SIGPIPE is blocked on the writer's thread) instead of waiting.
class FedPipe {
  public:
    FedPipe(const std::string& path, std::vector<std::uint8_t> bytes)
        : path_(path), bytes_(std::move(bytes)) {
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::thread([this] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const int fd = ::open(path_.c_str(), O_WRONLY);  // waits for the call's open
            for (std::size_t at = 0; fd >= 0 && at < bytes_.size();) {
                const auto sent = ::write(fd, bytes_.data() + at, bytes_.size() - at);
                if (sent <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(sent);
            }
            if (fd >= 0) {
                ::close(fd);
            }
            ended_ = true;
        });
    }
    FedPipe(const FedPipe&) = delete;
    FedPipe& operator=(const FedPipe&) = delete;
    ~FedPipe() {
        while (!ended_) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writer_.join();
    }

  private:
    std::string path_;
    std::vector<std::uint8_t> bytes_;
    std::atomic<bool> ended_ = false;
    std::thread writer_;
};

}  // namespace tolvane::test
