#include "process_setup.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

namespace {

// A parent may start the run with a standard stream closed (a service
// manager or daemon that closes them, `quorvane-join >&-` in a script).
// That descriptor, 0, 1 or 2, would be the next one handed out, to the
// archive, and the console lines would then be written into it; /dev/null
// takes its place first. Going up from 0, the one just found closed is the
// lowest free one, so the open lands on it.
step_result open_closed_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY) == -1)
            return step_failed(last_system_error());
    }
    return step_done();
}

} // namespace

step_result prepare_process()
{
    // A reader that goes away, or a file size limit, would otherwise end the
    // run at once; ignored, they make the failing write report an error.
    // (void): signal() fails only for a number that is not a signal.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    return open_closed_standard_streams();
}
