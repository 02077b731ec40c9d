-- Run from another folder: require finds the modules beside the script first.
local folder = assert(arg[0]:match("^(.*)/"))
assert(package.path:sub(1, #folder + 7) == folder .. "/?.lua;", package.path)
local util = require "beside_util"
assert(util.name == "beside_util", util.name)
local pack = require "pack"
assert(pack.name == "pack/init", pack.name)
print("beside: ok")
