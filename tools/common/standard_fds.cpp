#include "tools/common/standard_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace qbx3172_tools {

void open_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd itself, as those below it are open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) return; // nowhere left to say so
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

} // namespace qbx3172_tools
