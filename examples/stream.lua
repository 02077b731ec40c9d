-- Build a binary record with TavrelStream, then parse it back.
--   tavrel-host run examples/stream.lua
local record <close> = TavrelStream()
record.LittleEndian = false          -- network byte order (the default)
record:WriteUnsignedShort(0xCAFE)     -- a magic number
record:WriteLong(123456)              -- an id
record:WritePString("tavrel")         -- a length-prefixed name
record:WriteSingle(0.5)               -- a ratio (always little-endian)

local bytes = {}
record.Position = 0
while not record.EOF do bytes[#bytes + 1] = ("%02X"):format(record:ReadUnsignedByte()) end
print(("%d bytes: %s"):format(record.Size, table.concat(bytes, " ")))

record.Position = 0
local magic, id, name, ratio = record:ReadUnsignedShort(), record:ReadLong(), record:ReadPString(), record:ReadSingle()
print(("magic %X, id %d, name %q, ratio %g"):format(magic, id, name, ratio))
assert(magic == 0xCAFE and id == 123456 and name == "tavrel" and ratio == 0.5)

-- Positions outside the data raise OutOfBoundsException, which pcall catches.
local ok, err = pcall(function() record.Position = record.Size + 1 end)
print("position past the end: " .. tostring(err))
assert(not ok)
