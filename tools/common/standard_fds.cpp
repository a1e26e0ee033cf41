#include "tools/common/standard_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace qbx3172_tools {

void open_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as those below are open.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened == fd)
            continue;
        int saved = errno;
        if (opened >= 0)
            close(opened);
        char text[160];
        int n = snprintf(text, sizeof text, "open(/dev/null) for descriptor %d: %s\n", fd,
                         opened >= 0 ? "landed on another descriptor" : strerror(saved));
        if (fcntl(2, F_GETFD) != -1 && n > 0) {
            ssize_t ignored = write(2, text, size_t(n));
            (void)ignored;
        }
        _exit(71);
    }
}

} // namespace qbx3172_tools
