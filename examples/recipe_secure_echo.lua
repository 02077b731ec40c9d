-- Recipe: an encrypted echo server, and a client of it.
--   tavrel-host run examples/recipe_secure_echo.lua CERT-FILE KEY-FILE CA-FILE
-- The server's certificate and key are PEM files (CERT-FILE holds the chain,
-- leaf first); the client trusts CA-FILE and checks the name "localhost".
-- Each accepted SecureTCPEndpoint echoes what it reads, once its handshake
-- is done (Connected); a request whose endpoint cannot serve (no
-- certificate, a key of another) fails its Accept with an Error of its own.
local DEADLINE_MS = 10000
local cert_file, key_file, ca_file = host.args[1], host.args[2], host.args[3]
if not ca_file then
  print("usage: recipe_secure_echo.lua CERT-FILE KEY-FILE CA-FILE")
  host.exit(2)
end

local function read_file(name)
  local file = assert(io.open(name, "rb"))
  local text = file:read("a")
  file:close()
  return text
end
local certificate, key, ca = read_file(cert_file), read_file(key_file), read_file(ca_file)

local serving = {}   -- the accepted endpoints, until they are disconnected
local listener <close> = TCPListener{
  NewConnection = function(self, req)
    local ep = SecureTCPEndpoint{
      DataAvailable = function(ep) ep:Write(ep:ReadAll()) end,
      Disconnected = function(ep) serving[ep] = nil end,
      Error = function(ep, code) print(("server: error %d: %s"):format(code, TSErrorToString(code))) end,
    }
    ep.Certificate, ep.PrivateKey = certificate, key
    if ep:Accept(req) then serving[ep] = true end
  end,
}
assert(listener:Listen(0), "cannot listen")

local message = ("an encrypted line, echoed; "):rep(1000)
local echoed, connected = {}, false
local client <close> = SecureTCPEndpoint{
  Connected = function() connected = true end,
  DataAvailable = function(ep) echoed[#echoed + 1] = ep:ReadAll() end,
  Error = function(ep, code) error(("client: error %d: %s"):format(code, TSErrorToString(code))) end,
}
client.Address, client.Port = "127.0.0.1", listener.Port
client.ServerName, client.TrustedCertificates = "localhost", ca
assert(client:Connect(), "cannot connect")
assert(host.poll_until(function() return connected end, DEADLINE_MS), "no handshake")
client:Write(message)
assert(host.poll_until(function() return #table.concat(echoed) >= #message end, DEADLINE_MS), "no echo")
assert(table.concat(echoed) == message, "the echo differs")
print(("echoed %d bytes over %s"):format(#message, client.Protocol))
client:Close()   -- sends close_notify; the server's endpoint is disconnected
assert(host.poll_until(function() return next(serving) == nil end, DEADLINE_MS), "the server kept the connection")
print("the server saw the client close")
