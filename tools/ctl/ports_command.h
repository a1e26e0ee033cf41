// `ports`: the serial devices of this machine, none of them opened.
#ifndef QBX3172_TOOLS_CTL_PORTS_COMMAND_H
#define QBX3172_TOOLS_CTL_PORTS_COMMAND_H

namespace qbx3172_ctl {

int list_ports();

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_PORTS_COMMAND_H
