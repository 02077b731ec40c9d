-- This machine's network adapters and their IPv4 configuration, like a small
-- ipconfig:  tavrel-host run examples/interfaces.lua
--
-- The plugin reads them from the registry the first time a script asks, and
-- again on System:RescanNetworkInterfaces(). Address, netmask and gateway are
-- the registry's own data: lists of texts, each ended by a NUL.

-- The texts of a registry list ("a\0b\0\0"); a plain text is a list of one.
local function texts(raw)
  local list = {}
  for text in (raw .. "\0"):gmatch("([^\0]*)\0") do
    if text ~= "" then list[#list + 1] = text end
  end
  return list
end

local function line(label, value)
  print(("   %-22s: %s"):format(label, value))
end

local count = System.NetworkInterfaceCount
print(("%d network adapter%s (loopback is not listed)"):format(count, count == 1 and "" or "s"))
for i = 0, count - 1 do
  local adapter = System:NetworkInterface(i)
  print()
  print(("Adapter %d"):format(i))
  local masks = texts(adapter.IPNetmask)
  for k, address in ipairs(texts(adapter.IPAddress)) do
    line("IPv4 address", ("%s  mask %s"):format(address, masks[k] or "?"))
  end
  line("Broadcast address", adapter.IPBroadcastAddress)
  local gateways = texts(adapter.IPGatewayAddress)
  line("Default gateway", #gateways > 0 and table.concat(gateways, ", ") or "(none)")
  local servers = {}
  for _, server in ipairs({ adapter.IPPrimaryDNS, adapter.IPSecondaryDNS }) do
    if server ~= "" then servers[#servers + 1] = server end
  end
  line("DNS servers", #servers > 0 and table.concat(servers, ", ") or "(none)")
end
