// SPDX-License-Identifier: MIT
// One slot of the list of pending replacement temporaries: a name kept where an interrupt
// handler can read it, in a fixed buffer behind an atomic flag, so reading it takes no lock and
// no allocation (a POSIX signal handler may only call async-signal-safe functions). The POSIX
// list (interrupt_cleanup_posix.cpp) is four slots, with each slot's directory and descriptor
// in arrays beside them; a temporary that finds every slot taken, or whose name does not fit
// one, is refused with ENAMETOOLONG. A slot suits a handler that interrupts the thread that
// sets the name; Windows runs its console control handler on a thread of its own, which could
// read a name half rewritten, so its half keeps the names under a lock instead
// (interrupt_cleanup_windows.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>

namespace tolvane {

// Until enable() (when the handler is installed) the slot stays empty and set and clear do
// nothing, so that library calls on several threads share no state here.
template <class Char, std::size_t CAPACITY>
class PendingTemporary {
  public:
    void enable() { enabled_.store(true); }
    // False, and nothing changed, when the name does not fit.
    bool set(std::basic_string_view<Char> name) {
        if (!enabled_.load()) {
            return true;
        }
        if (name.size() >= CAPACITY) {
            return false;
        }
        set_.store(false);
        std::copy(name.begin(), name.end(), name_);
        name_[name.size()] = Char{};
        set_.store(true);
        return true;
    }
    void clear() {
        if (enabled_.load()) {
            set_.store(false);
        }
    }
    // For the handler: the name, or nullptr when no temporary is pending.
    const Char* get() const { return set_.load() ? name_ : nullptr; }

  private:
    Char name_[CAPACITY];
    std::atomic<bool> set_{false};
    std::atomic<bool> enabled_{false};
};

}  // namespace tolvane
