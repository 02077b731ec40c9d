// TSPoll through the host's call path: an empty poll, and one event posted
// from another thread and raised by the poll that follows (micro figures);
// then bursts of queued events handled by Host::PollUntil, whose pacing
// should cost little against a busy TSPoll loop (pairs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Host.h"
#include "Pairs.h"
#include "bench_host.h"
#include "core/PluginEntry.h"
#include "core/TavrelSocketEvents.h"
#include "tcp/TCPEndpoint.h"

namespace {

using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

void BM_EmptyPoll(benchmark::State& state) {
    Host& host = SharedHost();
    for (auto _ : state) host.CallGlobal("TSPoll");
}
BENCHMARK(BM_EmptyPoll);

// A poster thread waits for a request, then acquires a record for the
// endpoint's owner and posts a Connected event; the script thread polls
// until its handler ran.
void BM_PostedEventRaised(benchmark::State& state) {
    Host& host = SharedHost();
    int raised = 0;
    Object endpoint = host.New("TCPEndpoint", {{"Connected", [&](Object, std::vector<Value>) { ++raised; }}});
    EventOwner owner{};
    OpenEventOwner(&owner, endpoint.Raw(), kTCPEndpointKind, kTCPErrorEvent);
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        int posted = 0;
        while (!stop.load(std::memory_order_acquire)) {
            if (requests.load(std::memory_order_acquire) == posted) continue;
            SocketEvent* record = AcquireEventFor(&owner, false);
            if (!record) continue;
            record->eventCode = kTCPConnectedEvent;
            PostEvent(record);
            ++posted;
        }
    });
    for (auto _ : state) {
        int before = raised;
        requests.fetch_add(1, std::memory_order_release);
        while (raised == before) host.CallGlobal("TSPoll");
    }
    stop.store(true, std::memory_order_release);
    poster.join();
    CloseEventOwner(&owner);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedEventRaised);

constexpr int kBurst = 1000;  // within the plugin's pool of event records
constexpr int kBursts = 20;

// Events per second: kBursts bursts of kBurst queued Connected events, each
// handled by wait(done) until every handler ran.
template <class Wait>
double EventsPerSecond(Wait wait) {
    Host& host = SharedHost();
    int raised = 0;
    Object endpoint = host.New("TCPEndpoint", {{"Connected", [&](Object, std::vector<Value>) { ++raised; }}});
    EventOwner owner{};
    OpenEventOwner(&owner, endpoint.Raw(), kTCPEndpointKind, kTCPErrorEvent);
    int posted = 0;
    auto start = std::chrono::steady_clock::now();
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i, ++posted) {
            SocketEvent* record = AcquireEventFor(&owner, false);
            if (!record) break;
            record->eventCode = kTCPConnectedEvent;
            PostEvent(record);
        }
        wait([&] { return raised >= posted; });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloseEventOwner(&owner);
    return raised / seconds;
}

double PacedPolls() {
    return EventsPerSecond([](auto done) { SharedHost().PollUntil(done, 60000); });
}

double BusyPolls() {
    return EventsPerSecond([](auto done) {
        while (!done()) SharedHost().Poll();
    });
}

}  // namespace

int main(int argc, char** argv) {
    bench::Init(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::Compare(bench::Figure{"queued events handled by PollUntil, vs a busy TSPoll loop", "events/s",
                                 bench::Goal::RatioAtLeast(0.8)},
                   PacedPolls, BusyPolls);
    return 0;
}
