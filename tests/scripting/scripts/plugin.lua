-- The real plugin's global methods and values, as a script sees them.
assert(type(TSPoll) == "function" and type(TSErrorToString) == "function")
assert(TSErrorToString(-3260) == "Connection refused.", TSErrorToString(-3260))
assert(type(TSErrorToString(0)) == "string")
TSPoll()
assert(rawequal(System, System))
local ok, e = pcall(TSErrorToString, "x")
assert(not ok and e:find("TSErrorToString: no overload takes %(string%)"), e)
print("plugin: ok")
