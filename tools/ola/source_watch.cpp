#include "tools/ola/source_watch.h"

namespace qbx3172_ola {

source_watch::source_watch(std::chrono::milliseconds after, clock::time_point start)
    : after_(after), last_frame_(start)
{
}

source_watch::change source_watch::frame(clock::time_point now)
{
    last_frame_ = now;
    if (!lost_)
        return change::none;
    lost_ = false;
    return change::back;
}

source_watch::change source_watch::check(clock::time_point now)
{
    if (lost_ || now - last_frame_ < after_)
        return change::none;
    lost_ = true;
    return change::lost;
}

} // namespace qbx3172_ola
