-- An uncaught error: status 1, the message on standard error.
local function deliberate() error("deliberate") end
deliberate()
