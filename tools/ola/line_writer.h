// The client's output, written by a thread of its own: a terminal that holds
// output off (Ctrl-S), or a pipe that nobody reads, blocks that thread alone,
// never a caller. So a fault reported from the sender thread, a frame from
// OLA's loop or the exit never wait on the output.
//
// Lines wait in order, stdout's and stderr's together; while the output is
// held, up to 64 wait and later ones are dropped, counted in one line once
// it moves again. The live line is one slot: the newest drawing replaces one
// not yet drawn, and a line written after it clears it first.
#ifndef QBX3172_TOOLS_OLA_LINE_WRITER_H
#define QBX3172_TOOLS_OLA_LINE_WRITER_H

#include <chrono>
#include <memory>
#include <string>

namespace qbx3172_ola {

class line_writer {
public:
    enum class stream { out, err };

    // Lines go to out_fd and err_fd; the count of dropped lines starts with
    // prefix.
    line_writer(int out_fd, int err_fd, std::string prefix);
    ~line_writer();
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // Any thread; never blocks on the output. The newline is added.
    void put(stream s, const std::string& line);
    // The live line, drawn over the one before (on out, no newline).
    void draw(const std::string& live);
    // Standard error becomes a pipe that a thread of the writer's reads into
    // lines for err_fd (then a copy of the old descriptor 2): what the driver
    // library and OLA write there waits on no terminal either. Until stop(),
    // which puts the old one back. Before the first line; the failed call,
    // or "".
    std::string relay_standard_error();
    // Writes what waits if the output takes it within grace; else leaves the
    // thread blocked in its write, to end with the process. Once only.
    void stop(std::chrono::milliseconds grace);

private:
    struct shared;
    std::shared_ptr<shared> shared_; // also held by the thread
    bool stopped_ = false;
    int relayed_stderr_ = -1; // the old descriptor 2 while relayed
};

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_LINE_WRITER_H
