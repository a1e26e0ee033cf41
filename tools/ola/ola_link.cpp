#include "tools/ola/ola_link.h"

#include <time.h>

#include <memory>

#include <ola/Callback.h>
#include <ola/client/ClientWrapper.h>
#include <ola/client/OlaClient.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

namespace qbx3172_ola {

namespace {

// How often a pause between connections looks at the stop flag.
constexpr long stop_check_ms = 100;

// OlaClientWrapper always connects to OLA's default port; this one connects
// to the port asked for, on the loopback address, and never starts olad.
class rpc_client_wrapper : public ola::client::BaseClientWrapper {
public:
    explicit rpc_client_wrapper(uint16_t port) : port_(port) {}
    ola::client::OlaClient* client() const { return client_.get(); }

private:
    void CreateClient() override
    {
        if (!client_) client_.reset(new ola::client::OlaClient(m_socket.get()));
    }
    bool StartupClient() override
    {
        bool ok = client_->Setup();
        client_->SetCloseHandler(ola::NewSingleCallback(
            static_cast<ola::client::BaseClientWrapper*>(this),
            &ola::client::BaseClientWrapper::SocketClosed));
        return ok;
    }
    void InitSocket() override
    {
        m_socket.reset(ola::network::TCPSocket::Connect(ola::network::IPV4SocketAddress(
            ola::network::IPV4Address::Loopback(), port_)));
        if (m_socket.get()) m_socket->SetNoDelay();
    }

    uint16_t port_;
    std::unique_ptr<ola::client::OlaClient> client_;
};

class olad_link {
public:
    olad_link(const universe_options& options, sender& out, status& shown, stop_request stop)
        : options_(options), out_(out), shown_(shown), stop_(stop.flag), stop_fd_(stop.readable_fd)
    {
    }

    void run()
    {
        int attempt = 0;
        while (!*stop_) {
            rpc_client_wrapper wrapper(options_.rpc_port);
            ola::io::SelectServer* ss = wrapper.GetSelectServer();
            if (!wrapper.Setup()) {
                std::chrono::milliseconds pause = backoff_pause(attempt++);
                shown_.olad_unreachable(options_.rpc_port, pause);
                sleep_unless_stopped(pause);
                continue;
            }
            wrapper.SetCloseCallback(ola::NewCallback(this, &olad_link::on_closed, ss));
            ola::client::OlaClient* client = wrapper.client();
            client->SetDMXCallback(ola::NewCallback(this, &olad_link::on_frame));
            client->RegisterUniverse(options_.universe, ola::client::REGISTER,
                                     ola::NewSingleCallback(this, &olad_link::on_registered));
            ola::io::UnmanagedFileDescriptor stop_descriptor(stop_fd_);
            stop_descriptor.SetOnData(ola::NewCallback(ss, &ola::io::SelectServer::Terminate));
            ss->AddReadDescriptor(&stop_descriptor);
            closed_ = false;
            if (!*stop_) ss->Run();
            ss->RemoveReadDescriptor(&stop_descriptor);
            if (closed_) {
                shown_.olad_lost();
                attempt = 0;
                sleep_unless_stopped(backoff_pause(attempt++));
            }
        }
    }

private:
    void on_frame(const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& frame)
    {
        if (metadata.universe != options_.universe) return;
        ++shown_.frames_in;
        out_.offer(lights_of(frame, options_.start));
    }

    void on_registered(const ola::client::Result& result)
    {
        if (result.Success()) shown_.olad_connected(options_.universe, options_.rpc_port);
        else shown_.fault("olad", "olad refused to register universe " +
                                      std::to_string(options_.universe) + ": " + result.Error());
    }

    void on_closed(ola::io::SelectServer* ss)
    {
        closed_ = true;
        ss->Terminate();
    }

    void sleep_unless_stopped(std::chrono::milliseconds pause)
    {
        auto until = clock::now() + pause;
        while (!*stop_ && clock::now() < until) {
            timespec slice = {0, stop_check_ms * 1000000L};
            nanosleep(&slice, nullptr);
        }
    }

    const universe_options& options_;
    sender& out_;
    status& shown_;
    const volatile sig_atomic_t* stop_;
    int stop_fd_;
    bool closed_ = false;
};

} // namespace

light_set lights_of(const ola::DmxBuffer& frame, unsigned start)
{
    light_set values{};
    for (unsigned i = 0; i < values.size(); ++i) values[i] = frame.Get(start - 1 + i);
    return values;
}

void run_ola_link(const universe_options& options, sender& out, status& shown, stop_request stop)
{
    olad_link l(options, out, shown, stop);
    l.run();
}

} // namespace qbx3172_ola
