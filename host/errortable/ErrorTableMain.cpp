// tavrel-error-table: the plugin's error codes as a Markdown table, each with
// the message TSErrorToString answers and the Windows Sockets errors that map
// onto it. The plugin is linked in and loaded into a reference host, so the
// table always matches the code. scripts/docs puts it into docs/scripting.md.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "core/ErrorCodes.h"

namespace {

// Windows Sockets numbers lie below 12000; the map also knows 12.
constexpr int32_t kLastSocketError = 11999;

std::map<int32_t, std::vector<int32_t>> SocketErrorsByCode() {
    std::map<int32_t, std::vector<int32_t>> byCode;
    for (int32_t error = 1; error <= kLastSocketError; ++error) {
        int32_t code = MapSocketError(error);
        if (code != -1) byCode[code].push_back(error);
    }
    return byCode;
}

std::string Joined(const std::vector<int32_t>& numbers) {
    std::string out;
    for (int32_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}

std::string ErrorTable() {
    tavrel::host::Host host;
    host.LoadEntry(&REALPluginMain);
    std::map<int32_t, std::vector<int32_t>> fromSockets = SocketErrorsByCode();
    std::map<int32_t, int> occurrences;
    for (size_t i = 0; i < ErrorTableSize(); ++i) ++occurrences[ErrorTableCode(i)];

    std::string out = "| Code | Message | Windows Sockets errors reported as this code |\n|---|---|---|\n";
    std::set<int32_t> listed;
    for (size_t i = 0; i < ErrorTableSize(); ++i) {
        int32_t code = ErrorTableCode(i);
        if (!listed.insert(code).second) continue;
        std::string message = host.CallGlobal("TSErrorToString", {code}).AsString();
        if (occurrences[code] > 1) message += " (the table lists this code twice; the first message is answered)";
        std::string mapped = code == -1 ? "every number not listed here" : Joined(fromSockets[code]);
        out += "| " + std::to_string(code) + " | " + message + " | " + mapped + " |\n";
    }
    return out;
}

}  // namespace

int main() {
    try {
        std::string table = ErrorTable();
        std::fwrite(table.data(), 1, table.size(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrel-error-table: %s\n", e.what());
        return 1;
    }
}
