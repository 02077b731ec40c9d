// TavrelStream calls through the host, and CStream appends set against the
// same appends to a std::vector.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Host.h"
#include "Pairs.h"
#include "bench_host.h"
#include "core/PluginEntry.h"
#include "streams/CStream.h"

namespace {

using tavrel::host::Host;
using tavrel::host::Object;

constexpr int32_t kLongsPerRound = 1 << 14;

void BM_WriteLong(benchmark::State& state) {
    Host& host = SharedHost();
    Object s = host.New("TavrelStream");
    int32_t i = 0;
    for (auto _ : state) {
        host.Call(s, "WriteLong", {i});
        if (++i == kLongsPerRound) {
            host.Set(s, "Size", 0);
            i = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLong);

void BM_ReadLong(benchmark::State& state) {
    Host& host = SharedHost();
    Object s = host.New("TavrelStream");
    for (int32_t i = 0; i < kLongsPerRound; ++i) host.Call(s, "WriteLong", {i});
    host.Set(s, "Position", 0);
    int32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.Call(s, "ReadLong"));
        if (++i == kLongsPerRound) {
            host.Set(s, "Position", 0);
            i = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLong);

// Each round fills a fresh container with 1 MiB in appends of the given
// width; a run is kRounds rounds, its figure the milliseconds per MiB.
constexpr size_t kRoundBytes = 1 << 20;
constexpr int kRounds = 64;

template <class Fill>
double MillisecondsPerMiB(Fill fill) {
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) fill();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

double AppendCStream(uint32_t width) {
    const std::vector<uint8_t> chunk(width, 0x5A);
    return MillisecondsPerMiB([&] {
        CStream* s = new CStream();
        for (size_t n = 0; n < kRoundBytes; n += width) s->WriteBytes(chunk.data(), width);
        benchmark::DoNotOptimize(s->GetBuffer());
        s->Release();
    });
}

double AppendVector(uint32_t width) {
    const std::vector<uint8_t> chunk(width, 0x5A);
    return MillisecondsPerMiB([&] {
        std::vector<uint8_t> v;
        for (size_t n = 0; n < kRoundBytes; n += width) v.insert(v.end(), chunk.begin(), chunk.end());
        benchmark::DoNotOptimize(v.data());
    });
}

}  // namespace

// The calls through the host are micro figures (Google Benchmark); the
// appends are compared with std::vector's in pairs.
int main(int argc, char** argv) {
    bench::Init(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (uint32_t width : {1u, 4u, 64u}) {
        std::string what = "CStream append, " + std::to_string(width) + "-byte chunks, vs std::vector";
        bench::Compare(
            bench::Figure{what, "ms/MiB", bench::Goal::None()}, [&] { return AppendCStream(width); },
            [&] { return AppendVector(width); });
    }
    return 0;
}
