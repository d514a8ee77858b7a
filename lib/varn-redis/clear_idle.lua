-- Removes one client's key if it is idle at the server's clock, deciding and
-- deleting in one atomic step, so that a key counted after the command
-- listed it (a new sample) is kept.
--
-- KEYS[1]  the address's key: "varnmap:CONTEXT:ADDRESS"
-- ARGV[1]  seconds: the key is idle when its sample ended that long ago
--
-- The rule is the map file's listing's: the key's sample s (the clock
-- shifted right by its P, modulo 2^32, read signed) is taken as the full
-- sample nearest the current one; the key is idle when the clock has passed
-- the end of that sample by ARGV[1] seconds or more.  A key without counts
-- (or with fields that are not counts) is not the command's to remove.
--
-- Answer: 1 removed, 0 kept.
if redis.replicate_commands then
    redis.replicate_commands()
end

local TWO32 = 4294967296
local f = redis.call('HMGET', KEYS[1], 's', 'p')
local s = tonumber(f[1])
local p = tonumber(f[2])
local idle = tonumber(ARGV[1])
if s == nil or p == nil or idle == nil then
    return 0
end
if p < 0 then
    p = 0
elseif p > 30 then
    p = 30
end
local span = 2 ^ p
local now = tonumber(redis.call('TIME')[1])
local current = math.floor(now / span)
-- The low 32 bits of the current sample and the serial difference of the
-- key's sample from them, both read as signed 32-bit numbers.
local low = math.fmod(current, TWO32)
local diff = math.fmod(s - low, TWO32)
if diff < 0 then
    diff = diff + TWO32
end
if diff >= TWO32 / 2 then
    diff = diff - TWO32
end
local ended = (current + diff + 1) * span
if now - ended < idle then
    return 0
end
return redis.call('DEL', KEYS[1])
