-- Recipe: an HTTPS GET.
--   tavrel-host run examples/recipe_https_get.lua ADDRESS PORT [CA-FILE [SERVER-NAME [PATH]]]
-- Without CA-FILE the system's roots are trusted. The response is collected
-- in DataAvailable and, for its last bytes, in Disconnected: many servers
-- end an HTTPS response by closing without close_notify, and that is an
-- ordinary end, not an error. With Content-Length known, a script can still
-- tell whether it got the whole body.
local DEADLINE_MS = 10000
local address, port = host.args[1], tonumber(host.args[2])
local ca_file, server_name, path = host.args[3], host.args[4], host.args[5] or "/"
if not address or not port then
  print("usage: recipe_https_get.lua ADDRESS PORT [CA-FILE [SERVER-NAME [PATH]]]")
  host.exit(2)
end

local function read_file(name)
  local file = assert(io.open(name, "rb"))
  local text = file:read("a")
  file:close()
  return text
end

local parts, done, failure = {}, false, nil
local conn <close> = SecureTCPEndpoint{
  Connected = function(ep)
    ep:Write(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"):format(path, server_name or address))
  end,
  DataAvailable = function(ep) parts[#parts + 1] = ep:ReadAll() end,
  Disconnected = function(ep)
    parts[#parts + 1] = ep:ReadAll()
    done = true
  end,
  Error = function(ep, code)
    failure = code
    done = true
  end,
}
conn.Address, conn.Port = address, port
if ca_file and ca_file ~= "" then conn.TrustedCertificates = read_file(ca_file) end
if server_name and server_name ~= "" then conn.ServerName = server_name end
assert(conn:Connect(), "cannot connect")
assert(host.poll_until(function() return done end, DEADLINE_MS), "no response")
if failure then
  print(("failed with %d: %s"):format(failure, TSErrorToString(failure)))
  host.exit(1)
end

local response = table.concat(parts)
local head, body = response:match("^(.-)\r\n\r\n(.*)$")
assert(head, "no complete response head")
local status = head:match("^HTTP/%d%.%d (%d%d%d)")
local length = tonumber(head:lower():match("\r\ncontent%-length:%s*(%d+)"))
if length then assert(#body == length, ("body of %d bytes, %d announced: cut"):format(#body, length)) end
print(("status %s over %s, %d bytes of body, %s"):format(status, conn.Protocol, #body,
  conn.CloseNotified and "ended with close_notify" or "ended without close_notify"))
io.write(body)
