/*
 * Runs the measuring functions it is given in interleaved rounds, reduces the values to medians
 * and per-round ratios, and prints and optionally logs each result. Control goes from Compare,
 * which collects every value before it computes anything, to Record, which judges a row against
 * its goal and writes it out. The number of rounds is process-wide state, so Init should run
 * before the first comparison for a command-line count to take effect. Nearly every failure goes
 * through Fail and ends the process, so callers get no error codes to check.
 */
#include "Pairs.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace bench {
namespace {

// Zero means Init has not run; Pairs() then asks the environment at each call.
int gPairs = 0;

// atoi gives 0 for text that does not start with a number, so such a value, like zero or a
// negative one, falls back to 5.
int PairsFromEnvironment() {
    const char* text = std::getenv("TAVREL_BENCH_PAIRS");
    int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 5;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

// A baseline of nothing (an idle program's CPU time) gives no finite ratio.
double Ratio(double plugin, double baseline) {
    // Two zeros count as equal, ratio 1; a nonzero plugin value over zero is infinite, which fails
    // an "at most" goal on the ratio.
    if (baseline != 0) return plugin / baseline;
    return plugin == 0 ? 1.0 : INFINITY;
}

// JSON has no infinity or NaN, so those become null.
nlohmann::json Number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

std::string Format(double v) {
    if (!std::isfinite(v)) return "inf";
    char text[32];
    double magnitude = std::fabs(v);
    // For example 1234.6 gives "1235", 0.00456 stays "0.00456", and 0 takes the last format and
    // gives "0.000".
    const char* format = magnitude >= 1000 ? "%.0f" : magnitude != 0 && magnitude < 0.01 ? "%.3g" : "%.3f";
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string Goal::Text() const {
    // Record takes the empty text as the sign that there is no goal to judge.
    if (on == On::Nothing) return "";
    return std::string(on == On::Ratio ? "ratio" : "plugin") + (atLeast ? " >= " : " <= ") + Format(value);
}

// Both bounds are inclusive. On::Nothing would fall through to the plugin's median, so ask only
// when a goal is set, as Record does.
bool Goal::Met(double pluginMedian, double ratioMedian) const {
    double v = on == On::Ratio ? ratioMedian : pluginMedian;
    return atLeast ? v >= value : v <= value;
}

// Compacts argv in place: "prog --pairs 7 x" becomes "prog x" with argc 2. kept never passes i, so
// no argument is overwritten before it is read. A trailing "--pairs" without a value stays in argv
// for the caller.
void Init(int& argc, char** argv) {
    gPairs = PairsFromEnvironment();
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            int n = std::atoi(argv[++i]);
            if (n <= 0) Fail("--pairs wants a positive count");
            gPairs = n;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
}

int Pairs() { return gPairs > 0 ? gPairs : PairsFromEnvironment(); }

// Takes a copy because sorting reorders it. An even count averages the middle two, so {4, 1, 3, 2}
// gives 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<Row> Compare(const std::vector<Figure>& figures, const Side& plugin, const std::vector<Side>& baselines,
                         const std::vector<BestOf>& best) {
    const int pairs = Pairs();
    // Index 0 is the plugin and baseline b sits at b + 1; results uses the same indices. The
    // pointers refer to the caller's objects, which outlive this call.
    std::vector<const Side*> sides{&plugin};
    for (const Side& b : baselines) sides.push_back(&b);
    auto sideNamed = [&](const std::string& name) {
        // Starting at 1 keeps the plugin from being picked as a baseline; with duplicate names the
        // first one wins.
        for (size_t s = 1; s < sides.size(); ++s)
            if (sides[s]->name == name) return s;
        Fail("no baseline named " + name);
    };
    // Names are resolved before any measuring, so a misspelt one fails at once and not after a
    // long run.
    std::vector<std::vector<size_t>> bestSides;
    for (const BestOf& b : best) {
        if (b.of.empty()) Fail(b.name + " is the best of no baseline");
        bestSides.emplace_back();
        for (const std::string& name : b.of) bestSides.back().push_back(sideNamed(name));
    }
    // results[side][pair][figure]
    std::vector<std::vector<std::vector<double>>> results(sides.size());
    for (int pair = 0; pair < pairs; ++pair) {
        for (size_t k = 0; k < sides.size(); ++k) {
            // With three sides, pair 0 runs 0, 1, 2 and pair 1 runs 1, 2, 0. Each side still runs
            // exactly once a pair, so results[s][pair] lines up across sides.
            size_t s = (k + static_cast<size_t>(pair)) % sides.size();
            std::vector<double> got = sides[s]->measure();
            // The rows below index every result by figure, so a short answer would be read out of
            // bounds.
            if (got.size() != figures.size()) Fail(sides[s]->name + " gave the wrong number of figures");
            results[s].push_back(std::move(got));
        }
    }
    const bool named = baselines.size() + best.size() > 1;
    std::vector<Row> rows;
    // A row of figure f against base, the baseline's value in each pair.
    auto record = [&](size_t f, const std::string& name, bool judged, const std::vector<double>& base) {
        Row row;
        row.name = figures[f].name + (named ? " [" + name + "]" : "");
        row.unit = figures[f].unit;
        row.pairs = pairs;
        row.goal = judged ? figures[f].goal : Goal::None();
        std::vector<double> p, ratios;
        for (int pair = 0; pair < pairs; ++pair) {
            p.push_back(results[0][static_cast<size_t>(pair)][f]);
            // Ratios are formed inside a pair and only then reduced, so ratioMedian need not equal
            // plugin / baseline of the row: plugin 2, 4, 9 against 1, 4, 3 gives ratios 2, 1, 3
            // with median 2, while the medians are 4 and 3.
            ratios.push_back(Ratio(p.back(), base[static_cast<size_t>(pair)]));
        }
        row.plugin = Median(p);
        row.baseline = Median(base);
        // Dereferencing is valid because Pairs() is at least 1, so ratios is never empty.
        row.ratioMin = *std::min_element(ratios.begin(), ratios.end());
        row.ratioMax = *std::max_element(ratios.begin(), ratios.end());
        row.ratioMedian = Median(ratios);
        Record(row);
        rows.push_back(row);
    };
    for (size_t f = 0; f < figures.size(); ++f) {
        for (size_t b = 1; b < sides.size(); ++b) {
            std::vector<double> base;
            for (int pair = 0; pair < pairs; ++pair) base.push_back(results[b][static_cast<size_t>(pair)][f]);
            record(f, sides[b]->name, sides[b]->judged, base);
        }
        // A figure without a goal has no direction and takes the highest value.
        const bool lowest = figures[f].goal.on != Goal::On::Nothing && !figures[f].goal.atLeast;
        for (size_t g = 0; g < best.size(); ++g) {
            std::vector<double> base;
            std::string winners;
            for (int pair = 0; pair < pairs; ++pair) {
                size_t winner = bestSides[g].front();
                for (size_t s : bestSides[g]) {
                    double v = results[s][static_cast<size_t>(pair)][f];
                    double w = results[winner][static_cast<size_t>(pair)][f];
                    // The strict comparison leaves a tie with the baseline listed first.
                    if (lowest ? v < w : v > w) winner = s;
                }
                base.push_back(results[winner][static_cast<size_t>(pair)][f]);
                winners += (pair ? ", " : "") + sides[winner]->name;
            }
            record(f, best[g].name, best[g].judged, base);
            std::printf("    %s, pair by pair (%s): %s\n", best[g].name.c_str(), lowest ? "lowest" : "highest",
                        winners.c_str());
            std::fflush(stdout);
        }
    }
    return rows;
}

Measure One(std::function<double()> figure) {
    return [figure = std::move(figure)] { return std::vector<double>{figure()}; };
}

Row Compare(const Figure& figure, const std::function<double()>& plugin, const std::function<double()>& baseline) {
    // One baseline and no best-of yield exactly one row, under the figure's plain name.
    return Compare({figure}, Side{"plugin", One(plugin)}, {Side{"baseline", One(baseline)}}).front();
}

std::vector<double> InChild(const Measure& fn) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    int channel[2];
    if (::pipe(channel) != 0) Fail("pipe");
    pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        ::close(channel[0]);
        std::vector<double> values = fn();
        size_t bytes = values.size() * sizeof(double);
        const char* at = reinterpret_cast<const char*>(values.data());
        // A pipe may accept only part of the data, so the rest is sent in further writes.
        while (bytes > 0) {
            ssize_t n = ::write(channel[1], at, bytes);
            if (n <= 0) ::_exit(2);
            at += n;
            bytes -= static_cast<size_t>(n);
        }
        // _exit does not flush stdio, so whatever fn printed is flushed by hand.
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::vector<char> bytes;
    char chunk[256];
    // Reads to the end before waiting: a child with more data than the pipe holds would block in
    // write and never exit. The end is seen only because the parent closed its own write end
    // above.
    for (;;) {
        ssize_t n = ::read(channel[0], chunk, sizeof chunk);
        if (n > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // Also catches a child killed by a signal or one in which fn called Fail.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the measuring child failed");
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    return values;
}

void Record(const Row& row) {
    std::string goal = row.goal.Text();
    std::string met = goal.empty() ? "" : row.goal.Met(row.plugin, row.ratioMedian) ? "  met" : "  NOT met";
    std::printf("%-60s plugin %10s  baseline %10s %-8s ratio %s / %s / %s%s%s\n", row.name.c_str(),
                Format(row.plugin).c_str(), Format(row.baseline).c_str(), row.unit.c_str(),
                Format(row.ratioMin).c_str(), Format(row.ratioMedian).c_str(), Format(row.ratioMax).c_str(),
                goal.empty() ? "" : ("  goal " + goal).c_str(), met.c_str());
    // Shows each row as soon as it is ready, even when stdout is a file or pipe.
    std::fflush(stdout);

    const char* path = std::getenv("TAVREL_BENCH_SUMMARY");
    if (!path || !*path) return;
    nlohmann::json line = {
        {"benchmark", program_invocation_short_name},
        {"name", row.name},
        {"unit", row.unit},
        {"plugin", Number(row.plugin)},
        {"baseline", Number(row.baseline)},
        {"ratio_min", Number(row.ratioMin)},
        {"ratio_median", Number(row.ratioMedian)},
        {"ratio_max", Number(row.ratioMax)},
        {"pairs", row.pairs},
        {"goal", goal},
        {"met", goal.empty() ? nlohmann::json(nullptr) : nlohmann::json(row.goal.Met(row.plugin, row.ratioMedian))},
    };
    // The file is reopened for each row, so append mode is what keeps the earlier lines.
    std::ofstream out(path, std::ios::app);
    out << line.dump() << '\n';
    if (!out) Fail(std::string("cannot append to ") + path);
}

}  // namespace bench
