-- An echo server: every byte a client sends comes straight back.
--   tavrel-host run examples/echo_server.lua [PORT] [CLIENTS]
-- PORT 0 (the default) takes a free port; the server prints the one it got.
-- With CLIENTS the server ends after that many clients have come and gone.
local port = tonumber(host.args[1]) or 0
local limit = tonumber(host.args[2])
local clients, served = {}, 0

local listener <close> = TCPListener{
  NewConnection = function(self, req)
    local conn = TCPEndpoint{
      DataAvailable = function(ep) ep:Write(ep:ReadAll()) end,
      Disconnected = function(ep)
        -- Bytes that came with the client's close had no DataAvailable; they
        -- are still readable here, but there is no one left to echo them to.
        local last = ep:ReadAll()
        if #last > 0 then print(("a client closed with %d bytes unechoed"):format(#last)) end
        clients[ep] = nil
        served = served + 1
        host.release(ep)
      end,
    }
    if conn:Accept(req) then
      clients[conn] = true   -- the endpoint lives while the table holds it
    else
      host.release(conn)
    end
  end,
  Error = function(self, code) error("listener: " .. TSErrorToString(code)) end,
}

if not listener:Listen(port) then error("cannot listen on port " .. port) end
print("echo server on port " .. listener.Port)
io.stdout:flush()

while not limit or served < limit do
  host.poll(100)
end
