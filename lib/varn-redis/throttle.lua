-- One throttle evaluation of one client address, as one atomic step on the
-- server.  It applies the arithmetic of the machine's map-file table to a
-- key of its own, so both tables give the same answers to the same calls.
--
-- KEYS[1]  the address's key: "varnmap:CONTEXT:ADDRESS"
-- ARGV     P, S, B, L, R (as the callout parsed them), the longest life of a
--          key in seconds, and the clock in seconds ("" for the server's TIME)
--
-- The key is a hash: w hold time (seconds), b block, h hits, s sample (the
-- clock shifted right by P, modulo 2^32, read signed), x the clock value at
-- which the key counts as gone, p the P it was last written with.
--
-- Answer: { result, clock, sample, case, prior w, prior h, prior s, w, b, h }
-- where result is -1 reject, 0 accept, n hold n seconds, and case is 0 for a
-- new key, 1 for another hit in the key's sample, 2 for a later sample.
--
-- Lua numbers are doubles, exact for integers below 2^53.  Every product
-- that can pass 2^53 is either a power-of-two multiple (exact) or compared
-- before it is divided, so the results are the exact integer results.
if redis.replicate_commands then
    redis.replicate_commands()
end

local INT_MAX = 2147483647
local INT_MIN = -2147483648
local TWO32 = 4294967296

local function clamp(v)
    if v > INT_MAX then
        return INT_MAX
    elseif v < INT_MIN then
        return INT_MIN
    end
    return v
end

-- Truncating division of a >= 0 by b > 0, exact for a below 2^53.
local function idiv(a, b)
    return (a - math.fmod(a, b)) / b
end

local key = KEYS[1]
local p = tonumber(ARGV[1])
local S = tonumber(ARGV[2])
local B = tonumber(ARGV[3])
local L = tonumber(ARGV[4])
local R = tonumber(ARGV[5])
local max_life = tonumber(ARGV[6])
local now
if ARGV[7] == '' then
    now = tonumber(redis.call('TIME')[1])
else
    now = tonumber(ARGV[7])
end
if p < 0 then
    p = 0
elseif p > 30 then
    p = 30
end
local span = 2 ^ p
local full = math.floor(now / span)
local sample = full % TWO32
if sample > INT_MAX then
    sample = sample - TWO32
end

-- The key's counts, when it has them all as numbers and still counts.  A
-- key of another type or with damaged fields (no evaluation writes one) is
-- replaced as if it were not there: the key space "varnmap:" is this
-- script's alone.
local function counts()
    local old = redis.pcall('HMGET', key, 'w', 'b', 'h', 's', 'x')
    if old.err then
        redis.call('DEL', key)
        return nil
    end
    local v = {}
    for i = 1, 5 do
        v[i] = tonumber(old[i])
        if v[i] == nil or v[i] ~= math.floor(v[i]) then
            return nil
        end
        if i < 5 and (v[i] > INT_MAX or v[i] < INT_MIN) then
            return nil
        end
    end
    if v[5] <= now then
        return nil
    end
    return v
end

local w, b, h, s = 0, 0, 0, 0
local case = 0
local old = counts()
if old then
    w, b, h, s = old[1], old[2], old[3], old[4]
    local gap = (sample - s) % TWO32
    if gap > INT_MAX then
        gap = gap - TWO32
    end
    case = gap <= 0 and 1 or 2
end
local prior_w, prior_h, prior_s = w, h, s

if case == 0 then
    w, b, h = 0, 0, 1
elseif case == 1 then
    -- Another hit in the key's sample (or a clock that went back).
    h = clamp((h < 0 and 0 or h) + 1)
    if B > 0 then
        local a = B * span
        if a >= 2 ^ 50 then
            b = INT_MIN
        else
            b = clamp(h - idiv(a, 3600))
        end
    end
else
    -- The first hit of a later sample: decay the hold over the gap, then
    -- grow it from the hourly rate of the key's last sample.
    local gap = (sample - s) % TWO32
    if w < 0 then
        w = 0
    end
    if L >= 0 then
        local decay = L * gap * span
        if decay >= w * 3600 then
            w = 0
        else
            w = w - idiv(decay, 3600)
        end
    else
        w = 0
    end
    if R > 0 then
        local excess = math.floor((h < 0 and 0 or h) * 3600 / span) - S
        if excess > 0 then
            w = w + idiv(excess, R)
        end
    end
    w, b, h = clamp(w), 0, 1
end

-- The key may go once a new key would give the same answers as its counts:
-- its sample is over, its hold time has decayed to 0 and its hits would add
-- no hold time at the next sample.  Counts that would still add hold time
-- are kept max_life seconds, never less than the rest of their sample.
local grows = false
if R > 0 then
    grows = math.floor(h * 3600 / span) - S > 0
end
local gone
if not grows then
    local k = nil
    if w <= 0 or L < 0 then
        k = 1
    elseif L > 0 then
        local need, per = w * 3600, L * span
        k = per >= need and 1 or idiv(need + per - 1, per)
    end
    if k then
        gone = (full + k) * span
    end
end
local ceiling = now + max_life
if not gone or gone > ceiling then
    gone = ceiling
end
if gone < (full + 1) * span then
    gone = (full + 1) * span
end

-- x alone decides whether the key still counts; the server's own expiry
-- only bounds memory, a minute later, so that it never removes counts
-- early, whichever clock the evaluation was given.
redis.call('HSET', key, 'w', w, 'b', b, 'h', h, 's', sample, 'x', gone, 'p', p)
local life = gone - now
if life < 1 then
    life = 1
end
redis.call('EXPIRE', key, life + 60)

local result = w
if b > 0 then
    result = -1
end
return { result, now, sample, case, prior_w, prior_h, prior_s, w, b, h }
