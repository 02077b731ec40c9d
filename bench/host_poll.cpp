// TSPoll through the host's call path: an empty poll, and one event posted
// from another thread and raised by the poll that follows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "Host.h"
#include "bench_host.h"
#include "core/PluginEntry.h"
#include "core/TavrelSocketEvents.h"

namespace {

using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

void BM_EmptyPoll(benchmark::State& state) {
    Host& host = SharedHost();
    for (auto _ : state) host.CallGlobal("TSPoll");
}
BENCHMARK(BM_EmptyPoll);

// A poster thread waits for a request, then acquires and posts a Connected
// event for the endpoint; the script thread polls until its handler ran.
void BM_PostedEventRaised(benchmark::State& state) {
    Host& host = SharedHost();
    int raised = 0;
    Object endpoint = host.New("TCPEndpoint", {{"Connected", [&](Object, std::vector<Value>) { ++raised; }}});
    REALobject raw = endpoint.Raw();
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        int posted = 0;
        while (!stop.load(std::memory_order_acquire)) {
            if (requests.load(std::memory_order_acquire) == posted) continue;
            SocketEvent* record = AcquireEvent();
            if (!record) continue;
            record->kind = kTCPEndpointKind;
            record->object = raw;
            record->eventCode = 0;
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
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedEventRaised);

}  // namespace

BENCHMARK_MAIN();
