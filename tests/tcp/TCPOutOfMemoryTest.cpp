// Memory or threads that run out while a script drives TCP: every call the
// host makes gives the script a False or an Error(-3211), the process lives,
// and nothing is left behind once the objects go.
//
// A call is made with each of its allocations failing in turn: the first,
// then the second, and so on until the call makes no more. Only the
// plugin's allocations on the script's thread fail (and the stand-in's,
// which stands for Windows): the plugin's entry is called the way the host
// calls it, through its registration record, and the host's services run
// with the failure paused, since a host never throws into the plugin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "AllocationControl.h"
#include "PluginMain.h"
#include "TCPTestSupport.h"
#include "engine/IoThreads.h"
#include "platform/PlatformTesting.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

namespace tcp_test {
namespace {

constexpr int32_t kNotEnoughMemory = -3211;
// Far more allocations than any of these calls makes: a sweep that reaches
// it has not found the end of the call's allocations.
constexpr long kMostAllocations = 200;

// The host's services, each run with the failure paused.
REALResolver gHostResolver = nullptr;

template <int Id, class Proc>
struct Paused;

template <int Id, class R, class... A>
struct Paused<Id, R (*)(A...)> {
    static inline R (*real)(A...) = nullptr;
    static R Call(A... args) {
        alloc::ScopedPause pause;
        return real(args...);
    }
};

template <int Id, class Proc>
void* Wrap(void* real) {
    Paused<Id, Proc>::real = reinterpret_cast<Proc>(real);
    return reinterpret_cast<void*>(&Paused<Id, Proc>::Call);
}

struct Wrapper {
    const char* name;
    void* (*wrap)(void* real);
};

const Wrapper kWrappers[] = {
    {"REALGetRBVersion", &Wrap<0, REALGetRBVersionProc>},
    {"REALinRuntime", &Wrap<1, REALinRuntimeProc>},
    {"REALBuildString", &Wrap<2, REALBuildStringProc>},
    {"StringGetCString", &Wrap<3, StringGetCStringProc>},
    {"REALLockString", &Wrap<4, REALLockStringProc>},
    {"REALUnlockString", &Wrap<5, REALUnlockStringProc>},
    {"REALLockObject", &Wrap<6, REALLockObjectProc>},
    {"REALUnlockObject", &Wrap<7, REALUnlockObjectProc>},
    {"GetEventInstance", &Wrap<8, GetEventInstanceProc>},
    {"PluginNewInstance", &Wrap<9, PluginNewInstanceProc>},
    {"pluginObjectType", &Wrap<10, pluginObjectTypeProc>},
    {"CreateInstance", &Wrap<11, CreateInstanceProc>},
    {"RuntimeRaiseException", &Wrap<12, RuntimeRaiseExceptionProc>},
};

void* PausingResolver(const char* name) {
    alloc::ScopedPause pause;
    void* real = gHostResolver(name);
    if (!real) return nullptr;
    for (const Wrapper& wrapper : kWrappers) {
        if (std::strcmp(wrapper.name, name) == 0) return wrapper.wrap(real);
    }
    return real;
}

void PausingEntry(REALResolver resolver) {
    gHostResolver = resolver;
    REALPluginMain(&PausingResolver);
}

REALproc Member(const ClassDefinition& definition, const char* declaration) {
    for (uint32_t i = 0; i < definition.methodCount; ++i) {
        if (std::strcmp(definition.methods[i].declaration, declaration) == 0) return definition.methods[i].function;
    }
    ADD_FAILURE() << definition.name << " has no " << declaration;
    return nullptr;
}

bool CallBoolean(const ClassDefinition& definition, const char* declaration, REALobject self) {
    return reinterpret_cast<bool (*)(REALobject)>(Member(definition, declaration))(self);
}

// What one case works on, made before the failing call and dropped after.
struct Scene {
    std::shared_ptr<EndpointLog> log = std::make_shared<EndpointLog>();
    std::shared_ptr<ListenerLog> listenerLog = std::make_shared<ListenerLog>();
    Object endpoint;
    Object listener;
    int peer = -1;  // a plain socket: the endpoint's peer
};

// kAllocatesNothing: a call that must not be able to run out of memory, run
// with its first allocation failing.
enum class Failure { kThrowingAllocation, kThread, kNothrowAllocations, kAllocatesNothing };

struct Case {
    const char* name;
    Failure failure;
    // Makes the scene, with the host's calls; nothing fails yet.
    std::function<void(class OutOfMemoryTest&, Scene&)> prepare;
    // The call under test; its Boolean result, if it has one.
    std::function<std::optional<bool>(class OutOfMemoryTest&, Scene&)> call;
    // After a call that failed and returned True (or nothing): what must
    // hold all the same.
    std::function<void(class OutOfMemoryTest&, Scene&)> expectDone;
};

// Named in test listings by its name alone.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OutOfMemoryTest : public TCPTest, public ::testing::WithParamInterface<Case> {
public:
    Host& TheHost() { return *host; }
    // As the suite's fixture, but the plugin resolves the host's services
    // through PausingResolver. The plugin keeps the services it resolved for
    // the life of the process: these tests are the only ones of theirs.
    void SetUp() override {
        std::thread([] {}).join();
        host = std::make_unique<Host>();
        host->LoadEntry(&PausingEntry);
        host->MarkBaseline();
        plainListener_ = PlainListen(&port_);
        ASSERT_GE(plainListener_, 0);
        SettleWorkers();
        sockets_ = platform_testing::LiveSockets();
    }
    void TearDown() override {
        CloseFd(plainListener_);
        TCPTest::TearDown();
    }

    // Only the handlers the checks need: none is raised inside the failing
    // call, where the host's own allocations would fail in the plugin's place.
    Object QuietEndpoint(const std::shared_ptr<EndpointLog>& log) {
        Handlers handlers{
            {"Connected", [log](Object, std::vector<Value>) { ++log->connected; }},
            {"Error", [log](Object, std::vector<Value> args) { log->errors.push_back(args.at(0).AsInteger()); }},
        };
        Object endpoint = host->New("TCPEndpoint", std::move(handlers));
        host->Set(endpoint, "Address", "127.0.0.1");
        host->Set(endpoint, "Port", port_);
        return endpoint;
    }
    Object QuietListener(const std::shared_ptr<ListenerLog>& log) {
        Handlers handlers{
            {"Error", [log](Object, std::vector<Value> args) { log->errors.push_back(args.at(0).AsInteger()); }},
            {"NewConnection",
             [log](Object self, std::vector<Value> args) {
                 ++log->connections;
                 if (log->onConnection) log->onConnection(self, args.at(0).AsObject());
             }},
        };
        return host->New("TCPListener", std::move(handlers));
    }
    void Connect(Scene& scene) {
        scene.endpoint = QuietEndpoint(scene.log);
        ASSERT_TRUE(host->Call(scene.endpoint, "Connect").AsBoolean());
        scene.peer = PlainAccept(plainListener_);
        ASSERT_GE(scene.peer, 0);
        ASSERT_TRUE(PollUntil([&] { return scene.log->connected == 1; }));
    }
    // A listener of the plugin's whose connection is accepted, in its
    // NewConnection handler, by Accept under the failure.
    std::optional<bool> AcceptNext(Scene& scene) {
        scene.listener = QuietListener(scene.listenerLog);
        scene.endpoint = QuietEndpoint(scene.log);
        EXPECT_TRUE(host->Call(scene.listener, "Listen", {0}).AsBoolean());
        std::optional<bool> result;
        scene.listenerLog->onConnection = [&](Object, Object request) {
            auto accept = reinterpret_cast<bool (*)(REALobject, REALobject)>(
                Member(gTCPEndpointClass, "Accept(req as ConnectionRequest) as Boolean"));
            result = Armed([&]() -> std::optional<bool> { return accept(scene.endpoint.Raw(), request.Raw()); });
        };
        scene.peer = PlainConnect(host->Get(scene.listener, "Port").AsInteger());
        EXPECT_GE(scene.peer, 0);
        EXPECT_TRUE(PollUntil([&] { return scene.listenerLog->connections == 1; }));
        scene.listenerLog->onConnection = nullptr;
        return result;
    }
    bool Connected(Scene& scene) { return host->Get(scene.endpoint, "Connected").AsBoolean(); }

    // The scene goes: every object, string, socket and worker it had.
    void Drop(Scene& scene) {
        CloseFd(scene.peer);
        scene = Scene{};
        Drain();
        EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
        SettleWorkers();
        EXPECT_TRUE(LiveSocketsBecome(sockets_)) << platform_testing::LiveSockets() << " sockets, not " << sockets_;
    }

    // The plugin's call, with this case's failure in force around it.
    std::optional<bool> Armed(const std::function<std::optional<bool>()>& call) {
        switch (GetParam().failure) {
            case Failure::kThrowingAllocation: {
                alloc::ScopedThrowAt fail(throwAt_);
                std::optional<bool> result = call();
                failed_ = fail.Failed();
                return result;
            }
            case Failure::kThread: {
                alloc::ScopedThreadFailure noThreads;
                failed_ = true;
                return call();
            }
            case Failure::kAllocatesNothing: {
                alloc::ScopedThrowAt fail(0);
                std::optional<bool> result = call();
                failed_ = fail.Failed();
                return result;
            }
            case Failure::kNothrowAllocations: {
                alloc::ScopedFailure noMemory;
                failed_ = true;
                return call();
            }
        }
        return std::nullopt;
    }

    int port_ = 0;
    long throwAt_ = 0;
    bool failed_ = false;

private:
    int plainListener_ = -1;
    size_t sockets_ = 0;
};

// A call that failed: False, or no result; Error(-3211) reached the script
// and LastErrorCode.
void ExpectReported(OutOfMemoryTest& test, Scene& scene, std::optional<bool> result) {
    if (result) { EXPECT_FALSE(*result); }
    test.TheHost().PollUntil([&] { return !scene.log->errors.empty() || !scene.listenerLog->errors.empty(); }, 2000);
    std::vector<int32_t> errors = scene.endpoint ? scene.log->errors : scene.listenerLog->errors;
    EXPECT_EQ(errors, std::vector<int32_t>{kNotEnoughMemory});
    Object reporter = scene.endpoint ? scene.endpoint : scene.listener;
    EXPECT_EQ(test.TheHost().Get(reporter, "LastErrorCode").AsInteger(), kNotEnoughMemory);
}

void ExpectConnects(OutOfMemoryTest& test, Scene& scene) {
    EXPECT_TRUE(test.TheHost().PollUntil([&] { return scene.log->connected == 1; }));
    EXPECT_TRUE(scene.log->errors.empty());
}

std::optional<bool> ConnectCall(OutOfMemoryTest& t, Scene& s) {
    return t.Armed([&]() -> std::optional<bool> {
        return CallBoolean(gTCPEndpointClass, "Connect() as Boolean", s.endpoint.Raw());
    });
}

std::optional<bool> ListenCall(OutOfMemoryTest& t, Scene& s) {
    return t.Armed(
        [&]() -> std::optional<bool> { return CallBoolean(gTCPListenerClass, "Listen as Boolean", s.listener.Raw()); });
}

void NewEndpoint(OutOfMemoryTest& t, Scene& s) { s.endpoint = t.QuietEndpoint(s.log); }
void NewListener(OutOfMemoryTest& t, Scene& s) { s.listener = t.QuietListener(s.listenerLog); }
void Connected(OutOfMemoryTest& t, Scene& s) { t.Connect(s); }
void Nothing(OutOfMemoryTest&, Scene&) {}
void ExpectListening(OutOfMemoryTest& t, Scene& s) {
    EXPECT_TRUE(t.TheHost().Get(s.listener, "Listening").AsBoolean());
}

const Case kCases[] = {
    {"Connect", Failure::kThrowingAllocation, NewEndpoint, ConnectCall, ExpectConnects},
    {"ConnectWithoutAThread", Failure::kThread, NewEndpoint, ConnectCall, ExpectConnects},
    // The earlier connection's socket goes to its leaving worker to close.
    {"ConnectAgain", Failure::kThrowingAllocation, Connected, ConnectCall,
     [](OutOfMemoryTest& t, Scene& s) {
         EXPECT_TRUE(t.TheHost().PollUntil([&] { return s.log->connected == 2; }));
         EXPECT_TRUE(s.log->errors.empty());
     }},
    // Its socket is closed at once or handed to a port thread, neither of
    // which takes memory.
    {"Close", Failure::kAllocatesNothing, Connected,
     [](OutOfMemoryTest& t, Scene& s) {
         return t.Armed([&]() -> std::optional<bool> {
             reinterpret_cast<void (*)(REALobject)>(Member(gTCPEndpointClass, "Close"))(s.endpoint.Raw());
             return std::nullopt;
         });
     },
     [](OutOfMemoryTest& t, Scene& s) {
         EXPECT_FALSE(t.Connected(s));
         bool closed = false;
         ReadUntilClosed(s.peer, &closed);
         EXPECT_TRUE(closed);
     }},
    {"Accept", Failure::kThrowingAllocation, Nothing, [](OutOfMemoryTest& t, Scene& s) { return t.AcceptNext(s); },
     ExpectConnects},
    {"AcceptWithoutAThread", Failure::kThread, Nothing, [](OutOfMemoryTest& t, Scene& s) { return t.AcceptNext(s); },
     ExpectConnects},
    {"Listen", Failure::kThrowingAllocation, NewListener, ListenCall, ExpectListening},
    {"ListenWithoutAThread", Failure::kThread, NewListener, ListenCall, ExpectListening},
    // The buffers of a new endpoint, each reported as it opens.
    {"NewWithoutBuffers", Failure::kNothrowAllocations, Nothing,
     [](OutOfMemoryTest& t, Scene& s) {
         return t.Armed([&]() -> std::optional<bool> {
             NewEndpoint(t, s);
             return std::nullopt;
         });
     },
     [](OutOfMemoryTest&, Scene& s) {
         EXPECT_EQ(s.log->errors, (std::vector<int32_t>{-3211, -3211}));
     }},
    // Written bytes that do not fit and cannot be given room.
    {"WriteBeyondTheOutputBuffer", Failure::kNothrowAllocations, Connected,
     [](OutOfMemoryTest& t, Scene& s) {
         return t.Armed([&]() -> std::optional<bool> {
             t.TheHost().Call(s.endpoint, "Write", {std::string(20000, 'x')});
             return std::nullopt;
         });
     },
     nullptr},
    {"InputBufferCapacity", Failure::kNothrowAllocations, Connected,
     [](OutOfMemoryTest& t, Scene& s) {
         return t.Armed([&]() -> std::optional<bool> {
             t.TheHost().Set(s.endpoint, "InputBufferCapacity", 40000);
             return std::nullopt;
         });
     },
     [](OutOfMemoryTest& t, Scene& s) {
         EXPECT_EQ(t.TheHost().Get(s.endpoint, "InputBufferCapacity").AsInteger(), 16384);
     }},
};

TEST_P(OutOfMemoryTest, GivesFalseOrAnErrorAndLeavesNothing) {
    const Case& c = GetParam();
    if (c.failure != Failure::kThread && !alloc::Available()) {
        GTEST_SKIP() << "the thread sanitizer's runtime owns the allocation functions";
    }
    if (c.failure == Failure::kAllocatesNothing) {
        Scene scene;
        c.prepare(*this, scene);
        c.call(*this, scene);
        EXPECT_FALSE(failed_) << "the call allocated";
        c.expectDone(*this, scene);
        Drop(scene);
        return;
    }
    if (c.failure != Failure::kThrowingAllocation) {
        Scene scene;
        c.prepare(*this, scene);
        SettleWorkers();  // no idle I/O thread to take the socket
        // One socket per I/O thread: the call's socket cannot join the
        // group of another (the listener's, say), so it needs a thread.
        SetGroupCapacity(1);
        std::optional<bool> result = c.call(*this, scene);
        SetGroupCapacity(kGroupCapacity);
        if (c.failure == Failure::kNothrowAllocations) {
            Drain();
            if (c.expectDone) {
                c.expectDone(*this, scene);
            } else {
                EXPECT_EQ(scene.log->errors, std::vector<int32_t>{kNotEnoughMemory});
            }
        } else {
            ExpectReported(*this, scene, result);
        }
        Drop(scene);
        return;
    }
    long failures = 0;
    for (throwAt_ = 0; throwAt_ < kMostAllocations; ++throwAt_) {
        SCOPED_TRACE("allocation " + std::to_string(throwAt_) + " fails");
        Scene scene;
        c.prepare(*this, scene);
        SettleWorkers();  // a thread must be made
        failed_ = false;
        std::optional<bool> result = c.call(*this, scene);
        if (!failed_) {
            // The call made fewer allocations: each one has failed once.
            c.expectDone(*this, scene);
            Drop(scene);
            break;
        }
        ++failures;
        if (result == std::optional<bool>(false)) {
            ExpectReported(*this, scene, result);
        } else {
            // Recovered from, or a member with no result: it did its work.
            c.expectDone(*this, scene);
        }
        Drop(scene);
        if (HasFailure()) break;
    }
    RecordProperty("allocationsFailed", static_cast<int>(failures));
    EXPECT_LT(throwAt_, kMostAllocations) << "the call never ran out of allocations to fail";
    EXPECT_GT(failures, 0) << "the call allocated nothing: the case tests nothing";
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, OutOfMemoryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace tcp_test
