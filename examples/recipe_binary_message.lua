-- Recipe: a binary message in both byte orders, with every TavrelStream type,
-- sent over a loopback connection and parsed on the other side.
--   tavrel-host run examples/recipe_binary_message.lua
-- LittleEndian chooses the order of the 16- and 32-bit integers only; Single
-- and Double are always little-endian.
local DEADLINE_MS = 10000

local function hex(bytes)
  return (bytes:gsub(".", function(c) return ("%02X "):format(c:byte()) end):gsub(" $", ""))
end

-- Every byte of a stream, whatever its position (which stays).
local function bytes_of(m)
  local at = m.Position
  m.Position = 0
  local bytes = m:ReadString(m.Size)
  m.Position = at
  return bytes
end

-- One message: every write method once.
local function build(little_endian)
  local m = TavrelStream()
  m.LittleEndian = little_endian
  m:WriteByte(-2)                  -- FE
  m:WriteUnsignedByte(200)         -- C8
  m:WriteShort(-2)                 -- FF FE or FE FF
  m:WriteUnsignedShort(0xCAFE)
  m:WriteLong(0x01020304)
  m:WriteSingle(1.0)               -- 00 00 80 3F in both orders
  m:WriteDouble(-0.5)              -- 00 00 00 00 00 00 E0 BF in both orders
  m:WriteString("raw")             -- no length, no terminator
  m:WriteCString("c-text")         -- then a zero byte
  m:WritePString("p-text")         -- a length byte first
  local tail <close> = TavrelStream()
  tail:WriteString("\1\2\3")
  m:WriteSubstream(tail)           -- every byte of another stream
  return m
end

local function parse(m, little_endian)
  m.LittleEndian = little_endian   -- a received stream is big-endian until told otherwise
  m.Position = 0
  local v = {}
  v.byte, v.ubyte = m:ReadByte(), m:ReadUnsignedByte()
  v.short, v.ushort, v.long = m:ReadShort(), m:ReadUnsignedShort(), m:ReadLong()
  v.single, v.double = m:ReadSingle(), m:ReadDouble()
  -- ReadString and ReadSubstream leave Position where it was: skip by hand.
  v.raw = m:ReadString(3)
  m.Position = m.Position + 3
  v.ctext, v.ptext = m:ReadCString(), m:ReadPString()
  local rest <close> = m:ReadSubstream(-1)   -- all that is left
  v.tail = rest:ReadString(rest.Size)
  m.Position = m.Position + rest.Size
  assert(m.EOF)
  -- A read past the end answers 0 or "" and moves nothing.
  assert(m:ReadLong() == 0 and m:ReadString(1) == "" and m:ReadPString() == "" and m.EOF)
  return v
end

-- The two messages travel over loopback as one stream each way.
local server_side, received = nil, {}
local listener <close> = TCPListener{
  NewConnection = function(self, req)
    server_side = TCPEndpoint{
      DataAvailable = function(ep) received[#received + 1] = ep:ReadAll() end,
      Disconnected = function(ep) received[#received + 1] = ep:ReadAll() end,
    }
    assert(server_side:Accept(req))
  end,
}
assert(listener:Listen(0), "cannot listen")
local connected = false
local client <close> = TCPEndpoint{ Connected = function() connected = true end }
client.Address, client.Port = "127.0.0.1", listener.Port
assert(client:Connect())
assert(host.poll_until(function() return connected and server_side end, DEADLINE_MS), "no connection")

local big <close> = build(false)
local little <close> = build(true)
-- After writing, Position is at the end: ReadString(big.Size) there answers "".
assert(big.EOF and big:ReadString(big.Size) == "")
print("big-endian:    " .. hex(bytes_of(big)))
print("little-endian: " .. hex(bytes_of(little)))
assert(bytes_of(big) ~= bytes_of(little) and big.Size == little.Size)
client:WriteStream(big)       -- all bytes, whatever the position
client:WriteStream(little)
local total = big.Size + little.Size
assert(host.poll_until(function() return #table.concat(received) >= total end, DEADLINE_MS), "message missing")

-- The receiver cuts the two messages apart and parses each in its order.
local wire = TavrelStream()
wire:WriteString(table.concat(received))
wire.Position = 0
for _, little_endian in ipairs({ false, true }) do
  local one <close> = wire:ReadSubstream(big.Size)
  wire.Position = wire.Position + one.Size
  local v = parse(one, little_endian)
  assert(v.byte == -2 and v.ubyte == 200 and v.short == -2 and v.ushort == 0xCAFE and v.long == 0x01020304)
  assert(v.single == 1.0 and v.double == -0.5)
  assert(v.raw == "raw" and v.ctext == "c-text" and v.ptext == "p-text" and v.tail == "\1\2\3")
  print(("%s: byte %d, ubyte %d, short %d, ushort 0x%X, long 0x%08X, single %g, double %g, %q %q %q %q"):format(
    little_endian and "little" or "big", v.byte, v.ubyte, v.short, v.ushort, v.long, v.single, v.double,
    v.raw, v.ctext, v.ptext, v.tail))
end
host.release(wire)

-- Single and Double do not follow LittleEndian; integers do.
for _, little_endian in ipairs({ false, true }) do
  local s <close> = TavrelStream()
  s.LittleEndian = little_endian
  s:WriteSingle(1.0)
  s:WriteShort(258)
  local bytes = bytes_of(s)
  assert(bytes:sub(1, 4) == "\0\0\x80\x3F")
  assert(bytes:sub(5, 6) == (little_endian and "\2\1" or "\1\2"))
end
-- WritePString keeps at most 255 bytes.
local p <close> = TavrelStream()
p:WritePString(("x"):rep(300))
assert(p.Size == 256)
print("WritePString of 300 bytes wrote a length byte and 255 bytes")

client:Close()
assert(host.poll_until(function() return not server_side.Connected end, DEADLINE_MS), "no close")
host.release(server_side)
