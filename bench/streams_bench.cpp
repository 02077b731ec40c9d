// TavrelStream calls through the host, and CStream appends set against the
// same appends to a std::vector, with the ratio printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Host.h"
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

// Each round fills a fresh container with 1 MiB in appends of the given width.
constexpr size_t kRoundBytes = 1 << 20;

void BM_AppendCStream(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> chunk(width, 0x5A);
    for (auto _ : state) {
        CStream* s = new CStream();
        for (size_t n = 0; n < kRoundBytes; n += width) s->WriteBytes(chunk.data(), width);
        benchmark::DoNotOptimize(s->GetBuffer());
        s->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundBytes));
}
BENCHMARK(BM_AppendCStream)->Arg(1)->Arg(4)->Arg(64);

void BM_AppendVector(benchmark::State& state) {
    const auto width = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> chunk(width, 0x5A);
    for (auto _ : state) {
        std::vector<uint8_t> v;
        for (size_t n = 0; n < kRoundBytes; n += width) v.insert(v.end(), chunk.begin(), chunk.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundBytes));
}
BENCHMARK(BM_AppendVector)->Arg(1)->Arg(4)->Arg(64);

// Shows the runs as usual and keeps their times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const char* width : {"1", "4", "64"}) {
            auto stream = times_.find(std::string("BM_AppendCStream/") + width);
            auto vector = times_.find(std::string("BM_AppendVector/") + width);
            if (stream == times_.end() || vector == times_.end()) continue;
            std::printf("append %2s-byte chunks: CStream / std::vector = %.2f\n", width,
                        stream->second / vector->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
