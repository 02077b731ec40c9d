host.exit(tonumber(host.args[1]))
error("not reached")
