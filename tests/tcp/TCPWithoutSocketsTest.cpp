// TCP classes in a process where Windows Sockets did not start.
#include "TCPTestSupport.h"
#include "platform/PlatformTesting.h"

namespace tcp_test {
namespace {

class WithoutSockets : public TCPTest {
protected:
    void SetUp() override {
        // Armed before the base SetUp loads the plugin, so that its attempt to start sockets meets
        // the failure.
        platform_testing::FailEveryStartup(10091);  // WSASYSNOTREADY
        TCPTest::SetUp();
    }
    void TearDown() override {
        TCPTest::TearDown();
        // Comes last, so the failure stays in force while the base drains the queue and destroys
        // the host.
        platform_testing::ResetStartup();
    }
};

TEST_F(WithoutSockets, EndpointReportsTransportUnavailableAndStillOpens) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log);
    EXPECT_EQ(log->opens, 1);
    // Readable right after creation, before any polling has raised the matching Error event.
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -2);
    host->Set(endpoint, "Address", "127.0.0.1");
    host->Set(endpoint, "Port", 9);
    EXPECT_FALSE(host->Call(endpoint, "Connect").AsBoolean());
    Drain();
    EXPECT_EQ(log->errors, (std::vector<int32_t>{-2, -1}));  // the second: socket creation, converted
}

TEST_F(WithoutSockets, ListenerReportsTransportUnavailableAndDoesNotOpen) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    EXPECT_EQ(log->opens, 0);
    EXPECT_FALSE(host->Call(listener, "Listen", {0}).AsBoolean());
    EXPECT_FALSE(host->Get(listener, "Listening").AsBoolean());
    Drain();
    EXPECT_EQ(log->errors, (std::vector<int32_t>{-2, -1}));
    listener.Reset();
    // Releasing the listener raises Close although Open was never raised, so the two counts need
    // not match here.
    EXPECT_EQ(log->closes, 1);
}

}  // namespace
}  // namespace tcp_test
