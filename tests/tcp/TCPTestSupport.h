// Shared pieces of the TCP tests: a host with the plugin loaded, endpoints
// and listeners whose events are recorded, and plain loopback peers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../platform/Pattern.h"
#include "Host.h"
#include "ProcessStats.h"

namespace tcp_test {

using tavrel::host::Handlers;
using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

constexpr int kDeadlineMs = 20000;

// What an endpoint's handlers saw.
struct EndpointLog {
    int opens = 0;
    int closes = 0;
    int connected = 0;
    int dataAvailable = 0;
    int sendComplete = 0;
    int disconnected = 0;
    std::vector<int32_t> errors;
    std::vector<std::string> order;  // event names as raised
    bool readOnData = false;         // ReadAll in DataAvailable, appended to received
    std::string received;
    std::function<void()> onDisconnected;
    std::function<void()> onData;  // runs inside DataAvailable
};

// What a listener's handlers saw; onConnection runs inside NewConnection.
struct ListenerLog {
    int opens = 0;
    int closes = 0;
    int bound = 0;
    int connections = 0;
    std::vector<int32_t> errors;
    std::vector<Object> requests;  // filled only when keepRequests is set
    bool keepRequests = false;
    std::function<void(Object listener, Object request)> onConnection;
};

class TCPTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Object NewEndpoint(std::shared_ptr<EndpointLog> log, const char* className = "TCPEndpoint");
    Object NewListener(std::shared_ptr<ListenerLog> log);

    // An endpoint whose Address and Port are 127.0.0.1:port, not connected.
    Object EndpointTo(std::shared_ptr<EndpointLog> log, int port);
    // An endpoint connected to 127.0.0.1:port, Connected raised.
    Object ConnectedEndpoint(std::shared_ptr<EndpointLog> log, int port);

    bool PollUntil(const std::function<bool()>& condition, int timeoutMs = kDeadlineMs) {
        return host->PollUntil(condition, timeoutMs);
    }
    // Polls until the queue is empty.
    void Drain();
    // Waits for what the workers do, raising nothing meanwhile.
    bool WaitWithoutPolling(const std::function<bool()>& condition, int timeoutMs = kDeadlineMs);

    std::unique_ptr<Host> host;
};

// Plain loopback sockets for the other side of a connection.
int PlainListen(int* port, const char* address = "127.0.0.1");
int PlainAccept(int listening);  // waits up to the deadline; -1 on failure
int PlainConnect(int port, const char* address = "127.0.0.1", const char* from = nullptr);
bool SendAll(int fd, const std::string& bytes);
// Reads until n bytes arrived, the peer closed or the deadline passed.
std::string ReadBytes(int fd, size_t n);
// Reads until the peer closes (or the deadline); closed tells whether it did.
std::string ReadUntilClosed(int fd, bool* closed = nullptr);
void ResetAndClose(int fd);    // closes with a reset instead of a FIN
void ShutdownSending(int fd);  // a FIN, the socket stays open
// Raises the soft limit of open files to `needed`; false when the hard limit is lower.
bool EnoughDescriptors(long needed);
int SystemBacklogLimit();  // net.core.somaxconn of this namespace
void CloseFd(int fd);
int UnusedPort();  // a loopback port nobody listens on

using test_pattern::Pattern;
uint64_t Checksum(const std::string& bytes);

using process_stats::kSanitized;
using process_stats::ResidentKiB;

// Ends the I/O threads whose groups serve no socket (they would otherwise
// end after an idle while).
void SettleWorkers();

// Threads of the process, once idle I/O threads were ended: the threads that
// serve something.
int ThreadCount();
// Threads and sockets go a moment after the call that released them: these
// wait, with a generous deadline, for the count a test means.
bool Becomes(const std::function<bool()>& reached);
bool ThreadsBecome(int expected);
bool LiveSocketsBecome(size_t expected);

}  // namespace tcp_test
