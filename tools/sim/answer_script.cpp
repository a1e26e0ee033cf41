#include "tools/sim/answer_script.h"

#include "serial/wire.h"

namespace qbx3172_sim {

bool answer_script::answer_for(uint64_t index, bytes& data) const
{
    data.clear();
    if (index < opt.replies.size()) {
        data = opt.replies[size_t(index)];
        return !data.empty();
    }
    if (!opt.replies.empty() && opt.then != options::then_mode::usual) {
        if (opt.then == options::then_mode::silent)
            return false;
        data.assign(1, qbx3172::status_letter::accepted);
        return true;
    }
    if (opt.silent)
        return false;
    if (opt.have_answer)
        data = opt.answer;
    else
        data.assign(1, qbx3172::status_letter::accepted);
    return true;
}

} // namespace qbx3172_sim
