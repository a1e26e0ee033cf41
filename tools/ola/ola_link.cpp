#include "tools/ola/ola_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/ClientWrapper.h>
#include <ola/client/OlaClient.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include "tools/common/probe_policy.h"
#include "tools/common/stop_check.h"
#include "tools/common/stop_signals.h"

namespace qbx3172_ola {

namespace {

// The longest olad may take to accept the connection or to answer a call:
// on the loopback address it answers in milliseconds. One that takes the
// connection and never answers is dropped as one that went away, and
// connected to again.
constexpr std::chrono::seconds olad_deadline{5};
constexpr unsigned answer_check_ms = 250;

// A TCP connection to the port on the loopback address, made within the
// deadline (a blocking connect to an olad whose backlog is full would wait
// for minutes); null when it is not.
ola::network::TCPSocket* connect_within_deadline(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        r = poll(&entry, 1, int(std::chrono::milliseconds(olad_deadline).count())) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
                ? 0
                : -1;
    }
    // Connected, the descriptor blocks again, as OLA's own connect leaves it.
    if (r != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    return new ola::network::TCPSocket(fd);
}

// The close handler that the client's channel holds. The channel deletes
// only its own callback round this one, never this one when it has not run;
// so the wrapper deletes it then.
class close_handler : public ola::SingleUseCallback0<void> {
public:
    close_handler(ola::client::BaseClientWrapper* wrapper, close_handler** slot)
        : wrapper_(wrapper), slot_(slot)
    {
        *slot_ = this;
    }
    ~close_handler() override { *slot_ = nullptr; }

private:
    void DoRun() override { wrapper_->SocketClosed(); }

    ola::client::BaseClientWrapper* wrapper_;
    close_handler** slot_;
};

// OlaClientWrapper always connects to OLA's default port; this one connects
// to the port asked for, on the loopback address, and never starts olad.
class rpc_client_wrapper : public ola::client::BaseClientWrapper {
public:
    explicit rpc_client_wrapper(uint16_t port) : port_(port) {}
    ~rpc_client_wrapper() override
    {
        if (!unrun_close_)
            return;
        client_->SetCloseHandler(nullptr);
        delete unrun_close_;
    }
    ola::client::OlaClient* client() const { return client_.get(); }

private:
    void CreateClient() override
    {
        if (!client_)
            client_.reset(new ola::client::OlaClient(m_socket.get()));
    }
    bool StartupClient() override
    {
        bool ok = client_->Setup();
        client_->SetCloseHandler(new close_handler(this, &unrun_close_));
        return ok;
    }
    void InitSocket() override
    {
        m_socket.reset(connect_within_deadline(port_));
        if (m_socket.get())
            m_socket->SetNoDelay();
    }

    uint16_t port_;
    std::unique_ptr<ola::client::OlaClient> client_;
    close_handler* unrun_close_ = nullptr;
};

std::string seconds_text(std::chrono::milliseconds ms)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g s", double(ms.count()) / 1000.0);
    return buf;
}

class olad_link {
public:
    olad_link(const universe_options& options, sender& out, status& shown)
        : options_(options), out_(out), shown_(shown), watch_(options.loss.after, clock::now())
    {
    }

    void run()
    {
        int attempt = 0;
        while (!stopped()) {
            rpc_client_wrapper wrapper(options_.rpc_port);
            ola::io::SelectServer* ss = wrapper.GetSelectServer();
            if (!wrapper.Setup()) {
                shown_.olad_unreachable(options_.rpc_port);
                sleep_unless_stopped(qbx3172_tools::probe_pause(attempt++));
                continue;
            }
            wrapper.SetCloseCallback(ola::NewCallback(this, &olad_link::on_closed, ss));
            client_ = wrapper.client();
            client_->SetDMXCallback(ola::NewCallback(this, &olad_link::on_frame));
            awaiting("the registration of universe " + std::to_string(options_.universe));
            client_->RegisterUniverse(options_.universe, ola::client::REGISTER,
                                      ola::NewSingleCallback(this, &olad_link::on_registered));
            ss->RegisterRepeatingTimeout(answer_check_ms,
                                         ola::NewCallback(this, &olad_link::check_answers));
            ola::io::UnmanagedFileDescriptor stop_descriptor(qbx3172_tools::stop_descriptor());
            stop_descriptor.SetOnData(ola::NewCallback(ss, &ola::io::SelectServer::Terminate));
            ss->AddReadDescriptor(&stop_descriptor);
            ss_ = ss;
            arm_source_check();
            closed_ = false;
            unanswered_ = false;
            if (!stopped())
                ss->Run();
            ss->RemoveReadDescriptor(&stop_descriptor);
            ss_ = nullptr; // its pending time-outs go with it
            source_check_pending_ = false;
            client_ = nullptr;
            bool was_registered = connected_;
            connected_ = false;
            awaiting_.clear();
            if (closed_ || unanswered_) {
                if (closed_)
                    shown_.olad_lost();
                // The pause grows while olad takes the connection and never answers.
                if (was_registered)
                    attempt = 0;
                sleep_unless_stopped(qbx3172_tools::probe_pause(attempt++));
            }
        }
    }

private:
    static bool stopped() { return qbx3172_tools::stop_signal() != 0; }

    void take(const ola::DmxBuffer& frame)
    {
        ++shown_.frames_in;
        if (watch_.frame(clock::now()) == source_watch::change::back) {
            shown_.source_back();
            arm_source_check();
        }
        out_.offer(lights_of(frame, options_.start, options_.levels));
    }

    void on_frame(const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& frame)
    {
        if (metadata.universe == options_.universe && frame.Size())
            take(frame);
    }

    // The scene already on the universe, so that a client that starts or
    // reconnects mid-show shows it without waiting for a change. A universe
    // that no source has sent to yet has no frame: nothing to show.
    void on_fetched(const ola::client::Result& result, const ola::client::DMXMetadata&,
                    const ola::DmxBuffer& frame)
    {
        answered();
        if (!result.Success())
            shown_.fault("olad", "olad gave no frame of universe " +
                                     std::to_string(options_.universe) + ": " + result.Error());
        else if (frame.Size())
            take(frame);
    }

    void on_registered(const ola::client::Result& result)
    {
        answered();
        if (!result.Success()) {
            shown_.fault("olad", "olad refused to register universe " +
                                     std::to_string(options_.universe) + ": " + result.Error());
            return;
        }
        connected_ = true;
        shown_.olad_connected(options_.universe, options_.rpc_port);
        if (!client_)
            return;
        awaiting("the frame of universe " + std::to_string(options_.universe));
        client_->FetchDMX(options_.universe, ola::NewSingleCallback(this, &olad_link::on_fetched));
    }

    // The call made last, whose answer is awaited since now.
    void awaiting(const std::string& call)
    {
        awaiting_ = call;
        awaiting_since_ = clock::now();
    }
    void answered() { awaiting_.clear(); }

    // An answer that has not come within the deadline: olad is dropped.
    bool check_answers()
    {
        if (awaiting_.empty() || clock::now() - awaiting_since_ < olad_deadline)
            return true;
        shown_.fault("olad", "olad took the connection but has not answered " + awaiting_ +
                                 " within " + seconds_text(olad_deadline) + "; connecting again");
        unanswered_ = true;
        if (ss_)
            ss_->Terminate();
        return false;
    }

    void on_closed(ola::io::SelectServer* ss)
    {
        closed_ = true;
        ss->Terminate();
    }

    // One time-out at a time, at the deadline of the source: frames that
    // keep coming cost no wake-up each, only one when it falls due.
    void arm_source_check()
    {
        if (!ss_ || source_check_pending_ || watch_.lost())
            return;
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(watch_.deadline() - clock::now());
        ss_->RegisterSingleTimeout(unsigned(std::max<long long>(wait.count() + 1, 1)),
                                   ola::NewSingleCallback(this, &olad_link::on_source_check));
        source_check_pending_ = true;
    }

    void on_source_check()
    {
        source_check_pending_ = false;
        check_source();
        arm_source_check();
    }

    // The loss policy: hold leaves the sender refreshing the last scene;
    // off hands it zeros once, which it then refreshes.
    void check_source()
    {
        if (watch_.check(clock::now()) != source_watch::change::lost)
            return;
        bool off = options_.loss.policy == loss_policy::off;
        shown_.source_lost("no frame for " + seconds_text(options_.loss.after) +
                           (connected_ ? "" : " (olad is not connected)") +
                           (off ? "; lights off" : "; holding the last scene"));
        if (off)
            out_.offer(light_set{});
    }

    void sleep_unless_stopped(std::chrono::milliseconds pause)
    {
        auto until = clock::now() + pause;
        while (!stopped() && clock::now() < until) {
            timespec slice = {0, long(std::chrono::nanoseconds(qbx3172_tools::stop_check).count())};
            nanosleep(&slice, nullptr);
            check_source();
        }
    }

    const universe_options& options_;
    sender& out_;
    status& shown_;
    source_watch watch_;
    ola::io::SelectServer* ss_ = nullptr;      // while connected
    bool source_check_pending_ = false;        // a source check is due
    ola::client::OlaClient* client_ = nullptr; // while connected
    bool connected_ = false;                   // registered
    bool closed_ = false;
    bool unanswered_ = false; // dropped for an answer that never came
    std::string awaiting_;    // the call whose answer is awaited, "" for none
    clock::time_point awaiting_since_;
};

} // namespace

void run_ola_link(const universe_options& options, sender& out, status& shown)
{
    olad_link l(options, out, shown);
    l.run();
}

} // namespace qbx3172_ola
