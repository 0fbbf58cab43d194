#include "process_setup.h"

// Windows never hands a closed standard handle's place to a new file, and
// no broken pipe or size limit ends a process without an error from the
// write itself: nothing to prepare.
step_result prepare_process()
{
    return step_done();
}
