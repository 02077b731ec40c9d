// Gathers the rows the benchmarks appended (one JSON object per line, see
// bench/README.md), prints them as one table and, with --json FILE, writes
// them as one JSON document for later comparison.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Pairs.h"

namespace {

// A row's figure as the benchmarks printed it; null is a ratio that was not finite.
std::string Number(const nlohmann::json& v) {
    // A value that is neither a number nor null, such as a string, prints as "-", so get<double>
    // runs on numbers alone.
    if (!v.is_number()) return v.is_null() ? "inf" : "-";
    return bench::Format(v.get<double>());
}

// A missing key and a value that is not a string both give an empty string, so get<std::string>
// cannot throw here and the table shows a blank cell.
std::string Text(const nlohmann::json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// Three outcomes: empty when the row has no boolean "met", otherwise one of two texts. main counts
// unmet goals by comparing with "NOT met", so that wording must stay the same in both places.
std::string Met(const nlohmann::json& row) {
    auto it = row.find("met");
    if (it == row.end() || !it->is_boolean()) return "";
    return it->get<bool>() ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
    std::string rowsPath, jsonPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The inner ++i consumes the file name, so the loop does not then take it for the rows
        // path.
        if (arg == "--json" && i + 1 < argc) jsonPath = argv[++i];
        else rowsPath = arg;
    }
    if (rowsPath.empty()) {
        std::fprintf(stderr, "usage: bench-summary ROWS [--json FILE]\n");
        return 2;
    }
    std::ifstream in(rowsPath);
    std::vector<nlohmann::json> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            // Each line is parsed on its own inside the try, so a malformed one costs that row
            // alone and the rest still reach the table.
            rows.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            std::fprintf(stderr, "bench-summary: skipped a malformed row: %s\n", e.what());
        }
    }

    // Starts at 4, the length of the heading "name"; the + 2 below is the ": " put between
    // benchmark and name.
    size_t nameWidth = 4;
    for (const auto& r : rows)
        nameWidth = std::max(nameWidth, Text(r, "benchmark").size() + 2 + Text(r, "name").size());
    // The * in %-*s takes its width as an int argument, hence the cast. The row format further
    // down has to keep the same widths or the columns drift apart.
    std::printf("\n%-*s %-8s %10s %10s  %-23s %-16s %s\n", static_cast<int>(nameWidth), "name", "unit", "plugin",
                "baseline", "ratio min / med / max", "goal", "");
    int unmet = 0;
    for (const auto& r : rows) {
        std::string name = Text(r, "benchmark") + ": " + Text(r, "name");
        std::string ratios = Number(r.value("ratio_min", nlohmann::json())) + " / " +
                             Number(r.value("ratio_median", nlohmann::json())) + " / " +
                             Number(r.value("ratio_max", nlohmann::json()));
        std::string met = Met(r);
        if (met == "NOT met") ++unmet;
        std::printf("%-*s %-8s %10s %10s  %-23s %-16s %s\n", static_cast<int>(nameWidth), name.c_str(),
                    Text(r, "unit").c_str(), Number(r.value("plugin", nlohmann::json())).c_str(),
                    Number(r.value("baseline", nlohmann::json())).c_str(), ratios.c_str(), Text(r, "goal").c_str(),
                    met.c_str());
    }
    std::printf("%zu rows; ratio = plugin / baseline, medians over the pairs; %d goal(s) not met\n", rows.size(),
                unmet);

    if (!jsonPath.empty()) {
        // The inner braces hold a string and a value, which nlohmann reads as a key and its value,
        // so this builds an object with one member, not an array.
        nlohmann::json doc = {{"rows", rows}};
        std::ofstream out(jsonPath);
        out << doc.dump(2) << '\n';
        // A failed open leaves the stream in a failed state too, so one test after the write
        // covers both.
        if (!out) {
            std::fprintf(stderr, "bench-summary: cannot write %s\n", jsonPath.c_str());
            return 1;
        }
    }
    // Unmet goals are reported in the last line but do not change the exit code: 2 is for bad
    // usage, 1 for a JSON file that could not be written.
    return 0;
}
