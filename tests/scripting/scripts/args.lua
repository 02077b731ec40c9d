local a, b, c = ...
assert(a == "one" and b == "two words" and c == "--three", table.concat(host.args, "|"))
assert(#host.args == 3 and host.args[3] == "--three")
assert(arg[0]:find("args%.lua$"))
