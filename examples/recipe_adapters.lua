-- Recipe: listing the network adapters and their IPv4 configuration.
--   tavrel-host run examples/recipe_adapters.lua
-- The members added to the host's System object read the list once and keep
-- it until RescanNetworkInterfaces. The loopback adapter is not listed.
-- Address properties keep the system's NUL characters: an adapter with two
-- addresses holds both, each followed by a NUL.
local function addresses(text)
  local list = {}
  for address in text:gmatch("[^%z]+") do list[#list + 1] = address end
  return list
end

local function value(dotted)
  local a, b, c, d = dotted:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
  assert(a, "not a dotted address: " .. dotted)
  return ((tonumber(a) * 256 + tonumber(b)) * 256 + tonumber(c)) * 256 + tonumber(d)
end

local count = System.NetworkInterfaceCount
print(("%d adapter(s)"):format(count))
for i = 0, count - 1 do
  local nic = System:NetworkInterface(i)
  assert(nic, "no adapter " .. i)
  local ips, masks = addresses(nic.IPAddress), addresses(nic.IPNetmask)
  print(("%d: address %s  mask %s  broadcast %s  gateway %s  dns %s"):format(i,
    table.concat(ips, ","), table.concat(masks, ","), nic.IPBroadcastAddress,
    table.concat(addresses(nic.IPGatewayAddress), ","), nic.IPPrimaryDNS ~= "" and nic.IPPrimaryDNS or "-"))
  -- The broadcast address is the first address with every host bit set.
  if ips[1] and masks[1] and nic.IPBroadcastAddress ~= "" then
    local ip, mask = value(ips[1]), value(masks[1])
    assert(value(nic.IPBroadcastAddress) == (ip & mask) | (~mask & 0xFFFFFFFF), "broadcast address " .. i)
  end
  assert(System:NetworkInterface(i) == nic, "the same object until a rescan")
end
assert(System:NetworkInterface(count) == nil and System:NetworkInterface(-1) == nil)
