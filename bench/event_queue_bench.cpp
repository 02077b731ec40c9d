// The event queue's cost per event with 10, 100 and 1,000 of its 1,024
// records in use, which should not grow with that count:
// - queued: an event posted through an owner (PostCodeEvent) and raised by
//   the TSPoll that follows, with the others queued ahead of it;
// - held: a record acquired for an owner (AcquireEventFor), posted and
//   raised, with the others held.
// Each is paired with the same cycle at 10 in use, and, for reference, with a
// std::deque under a mutex that carries the same few fields to a handler.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Pairs.h"
#include "bench_host.h"
#include "core/TavrelSocketEvents.h"
#include "tcp/TCPEndpoint.h"

namespace {

using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 50000;  // a run's events, each posted and raised once

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

double NanosecondsEach(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// An endpoint whose Connected handler counts, and an owner posting for it.
struct Target {
    Host& host = SharedHost();
    int raised = 0;
    Object endpoint;
    EventOwner owner{};

    Target() : endpoint(host.New("TCPEndpoint", {{"Connected", [this](Object, std::vector<Value>) { ++raised; }}})) {
        OpenEventOwner(&owner, endpoint.Raw(), kTCPEndpointKind, kTCPErrorEvent);
    }
    ~Target() { CloseEventOwner(&owner); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    void Post() {
        if (!PostCodeEvent(&owner, kTCPConnectedEvent, 0)) Die("PostCodeEvent");
    }

    // Raises what is queued; the records in use must then be back to none.
    void Drain() {
        for (int i = 0; i < kEventPoolSize && QueuedEventCount() > 0; ++i) host.Poll();
        if (EventsInUse() != 0) Die("records left in use");
    }
};

void ExpectInUse(int inUse) {
    if (EventsInUse() != inUse) Die(std::to_string(EventsInUse()) + " records in use, not " + std::to_string(inUse));
}

// Post one, raise one, with inUse - 1 queued ahead all along.
double QueuedCycle(int inUse) {
    Target t;
    for (int i = 1; i < inUse; ++i) t.Post();
    ExpectInUse(inUse - 1);
    auto start = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
        t.Post();
        t.host.Poll();
    }
    double ns = NanosecondsEach(start, kCycles);
    if (t.raised != kCycles) Die("queued events not raised in turn");
    t.Drain();
    return ns;
}

// Acquire one for the owner, post it and raise it, with inUse - 1 held.
double HeldCycle(int inUse) {
    Target t;
    std::vector<SocketEvent*> held;
    for (int i = 1; i < inUse; ++i) {
        SocketEvent* record = AcquireEvent();
        if (!record) Die("AcquireEvent");
        held.push_back(record);
    }
    ExpectInUse(inUse - 1);
    auto start = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
        SocketEvent* record = AcquireEventFor(&t.owner, false);
        if (!record) Die("AcquireEventFor");
        record->eventCode = kTCPConnectedEvent;
        PostEvent(record);
        t.host.Poll();
    }
    double ns = NanosecondsEach(start, kCycles);
    if (t.raised != kCycles) Die("posted records not raised");
    for (SocketEvent* record : held) ReleaseEvent(record);
    t.Drain();
    return ns;
}

// The same fields through a std::deque under a mutex to a handler, with
// inUse - 1 waiting ahead.
double DequeCycle(int inUse) {
    struct Plain {
        int32_t kind;
        void* object;
        int32_t eventCode;
        int32_t value1;
    };
    std::mutex lock;
    std::deque<Plain> queue;
    int raised = 0;
    std::function<void(const Plain&)> handler = [&](const Plain& e) { raised += e.eventCode == 0 ? 1 : 0; };
    for (int i = 1; i < inUse; ++i) queue.push_back(Plain{0, &queue, 0, 0});
    auto start = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(Plain{0, &queue, 0, i});
        }
        Plain e{};
        {
            std::lock_guard<std::mutex> guard(lock);
            e = queue.front();
            queue.pop_front();
        }
        handler(e);
    }
    double ns = NanosecondsEach(start, kCycles);
    if (raised != kCycles) Die("deque");
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Init(argc, argv);
    SharedHost();
    struct Cycle {
        const char* what;
        const char* others;  // what the other records in use are
        std::function<double(int)> cycle;
    };
    const Cycle cycles[] = {
        {"post + raise", "queued", QueuedCycle},
        {"acquire for owner + post + raise", "held", HeldCycle},
    };
    for (const Cycle& c : cycles) {
        const std::function<double(int)>& cycle = c.cycle;
        for (int inUse : {10, 100, 1000}) {
            std::string figure = std::string(c.what) + ", " + std::to_string(inUse) + " in use, " + c.others;
            bench::Compare({{figure, "ns/event", bench::Goal::RatioAtMost(1.5)}},
                           {"plugin", bench::One([&cycle, inUse] { return cycle(inUse); })},
                           {{"10 in use", bench::One([&cycle] { return cycle(10); })},
                            {"std::deque", bench::One([inUse] { return DequeCycle(inUse); }), /*judged=*/false}});
        }
    }
    return 0;
}
