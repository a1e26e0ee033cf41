#include "tools/common/hang_up_watch.h"

#include <poll.h>
#include <sys/stat.h>

#include "tools/common/port_holders.h"

namespace qbx3172_tools {

bool hang_up_watch::hung_up()
{
    // The descriptor found before, while it is still open on that device
    // (a probe since may have closed it, or opened another port on its
    // number); else found again, while its device is still there to name.
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != device_) {
        fd_ = -1;
        int fd = -1;
        if (!held_com_port(mapping_, &fd) || fstat(fd, &st) != 0)
            return false;
        fd_ = fd;
        device_ = st.st_rdev;
    }
    // No events asked: a hang-up and an error are always reported, and
    // nothing is read.
    pollfd p{fd_, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace qbx3172_tools
