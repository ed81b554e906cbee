// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/standard_descriptors.hpp"

namespace tolvane {
namespace {

bool closed_at_start[3] = {false, false, false};

}  // namespace

void guard_standard_descriptors() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        closed_at_start[descriptor] = true;
        // The lower ones are open by now, so the null device takes this number.
        const int null = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != descriptor) {
            ::dup2(null, descriptor);
            ::close(null);
        }
    }
}

bool was_closed_at_start(StandardDescriptor descriptor) {
    return closed_at_start[static_cast<int>(descriptor)];
}

}  // namespace tolvane
