// A host with the fake plugin loaded and a Lua state on it; trace lines and
// error reports are collected instead of printed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>
#include "FakePlugin.h"
#include "Host.h"

#include "lua/Script.h"

namespace scripting_test {

class ScriptFixture : public ::testing::Test {
protected:
    void SetUp() override { host_.LoadEntry(&scriptfake::PluginMain); }

    tavrel::host::lua::Script& Lua(tavrel::host::lua::ScriptOptions options = {}) {
        if (!script_) {
            options.traceSink = [this](const std::string& line) { traces_.push_back(line); };
            options.errorSink = [this](const std::string& text) { errors_.push_back(text); };
            script_ = std::make_unique<tavrel::host::lua::Script>(host_, std::move(options));
        }
        return *script_;
    }
    // Runs a chunk named "test"; answers its exit status.
    int Run(const std::string& code) { return Lua().RunString(code, "=test"); }
    std::string Error() { return Lua().LastError(); }
    int Live(const std::string& className) {
        auto objects = host_.LiveObjects();
        auto it = objects.find(className);
        return it == objects.end() ? 0 : it->second;
    }

    tavrel::host::Host host_;
    std::unique_ptr<tavrel::host::lua::Script> script_;  // ends before the host
    std::vector<std::string> traces_;
    std::vector<std::string> errors_;
};

}  // namespace scripting_test
