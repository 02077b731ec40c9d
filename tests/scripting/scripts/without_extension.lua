-- Run with --without PluginRegisterClassExtension: System has no added members.
local ok, e = pcall(function() return System.Answer end)
assert(not ok and e:find("SystemClass has no member Answer"), e)
assert(Gadget():Pick(1) == "Integer")
