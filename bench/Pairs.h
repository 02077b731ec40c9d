// Plugin-against-baseline comparisons that hold on a shared, noisy machine:
// the plugin's run and its baselines' runs alternate, several times over, and
// what is reported is each side's median and the spread of the ratios of the
// runs taken side by side. See README.md for how a benchmark joins the summary.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// What a figure must reach. The ratio is always plugin / baseline in the
// figure's unit, so a throughput goal is "ratio at least", a time goal
// "ratio at most"; some goals are on the plugin's own median instead.
struct Goal {
    enum class On { Nothing, Ratio, Plugin };
    On on = On::Nothing;
    bool atLeast = true;  // else at most
    double value = 0;

    static Goal None() { return {}; }
    static Goal RatioAtLeast(double v) { return {On::Ratio, true, v}; }
    static Goal RatioAtMost(double v) { return {On::Ratio, false, v}; }
    static Goal PluginAtLeast(double v) { return {On::Plugin, true, v}; }
    static Goal PluginAtMost(double v) { return {On::Plugin, false, v}; }

    std::string Text() const;  // "ratio >= 0.5", "plugin <= 0.01", "" for none
    bool Met(double pluginMedian, double ratioMedian) const;
};

// One figure a measurement gives: its name, unit and goal.
struct Figure {
    std::string name;
    std::string unit;
    Goal goal;
};

// One line of the summary.
struct Row {
    std::string name;
    std::string unit;
    double plugin = 0;    // median over the pairs
    double baseline = 0;  // median over the pairs
    double ratioMin = 0, ratioMedian = 0, ratioMax = 0;
    int pairs = 0;
    Goal goal;
};

// The number of pairs: "--pairs N" (taken out of argv by Init), else the
// environment's TAVREL_BENCH_PAIRS, else 5.
void Init(int& argc, char** argv);
int Pairs();

// One run of one side: a value for each figure of the comparison.
using Measure = std::function<std::vector<double>()>;

// The measure of a side that gives one figure a run.
Measure One(std::function<double()> figure);

struct Side {
    std::string name;  // "plugin", "epoll", "thread per connection", ...
    Measure measure;
    // False for a baseline shown for reference only: its rows carry no goal,
    // the figures' goals being set against another baseline of the same run.
    bool judged = true;
};

// A baseline made of others of the same comparison: in each pair, the best
// value that any of them gave, the lowest for a figure whose goal points "at
// most", else the highest; so a goal on it is set against whichever of them
// was the hardest to beat in that pair.
struct BestOf {
    std::string name;             // "faster of uvloop and Node"
    std::vector<std::string> of;  // names of baselines in the comparison
    bool judged = true;
};

// Runs the plugin and every baseline in turn, Pairs() times (the order
// rotating from pair to pair, so that a drift of the machine does not favour
// one side), then prints and records one row per figure and baseline, then
// per figure and best-of baseline, named "<figure> [<baseline>]" when there is
// more than one. A best-of row is followed by a printed line of which
// baseline was the best in each pair.
std::vector<Row> Compare(const std::vector<Figure>& figures, const Side& plugin, const std::vector<Side>& baselines,
                         const std::vector<BestOf>& best = {});

// The common case: one figure, one baseline.
Row Compare(const Figure& figure, const std::function<double()>& plugin, const std::function<double()>& baseline);

// Runs fn in a forked child and answers what it answered; for figures such
// as resident memory or CPU time that what ran earlier in the process would
// blur. Call it only while the process has no other thread.
std::vector<double> InChild(const Measure& fn);

double Median(std::vector<double> values);

// A figure as the rows print it: three digits after the point below 1000,
// none from 1000 up, three significant ones below 0.01; "inf" when not finite.
std::string Format(double v);

// Prints a row and, when TAVREL_BENCH_SUMMARY names a file, appends it there
// as one JSON object on one line.
void Record(const Row& row);

}  // namespace bench
