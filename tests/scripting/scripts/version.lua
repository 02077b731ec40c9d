assert(host.version == tonumber(host.args[1]), host.version)
