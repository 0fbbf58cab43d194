#include "process_setup.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

namespace {

// A closed descriptor 0, 1 or 2 would be the next one handed out, to the
// archive: the console lines would then be written into it.
step_result open_closed_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened == -1)
            return step_failed(last_system_error());
        // Only the lowest free descriptor can be handed out here.
        if (opened != descriptor)
            return step_failed(no_system_error);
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
