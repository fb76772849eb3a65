-- The host's key scan over the home's room and scene store, installed on
-- the board as /data/domivault/host.lua and run by EVAL with no keys and the
-- arguments 0, the cursor and the key pattern ("room*", "scene*").
--
-- One step: SCAN from the cursor with the pattern, then the values of the
-- keys found, all in one MGET. Returns {next cursor as text, JSON text}: an
-- object with one member per key found, named after the key, whose value is
-- the key's JSON value as stored ({"room1":{"room_name":...},...}). The values
-- go out as stored, not decoded and encoded again, so numbers keep every
-- digit; each is first checked by the strict decoder (no hexadecimal, NaN or
-- infinite numbers), and one that is not JSON goes out as a JSON string, so
-- one bad value never spoils the step's text. A key that holds no string (a
-- hash, a list) is left out.
local function step(cursor, pattern)
    local found = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', 200)
    local keys = found[2]
    local values = #keys > 0 and redis.call('MGET', unpack(keys)) or {}
    local parts = {}
    for i, key in ipairs(keys) do
        local value = values[i]
        if type(value) == 'string' then
            if not pcall(cjson.decode, value) then
                value = cjson.encode(value)
            end
            parts[#parts + 1] = cjson.encode(key) .. ':' .. value
        end
    end
    return {found[1], '{' .. table.concat(parts, ',') .. '}'}
end

-- The decoder's leniency is the store's setting, shared with its other
-- scripts: set strict for this step only and put back whatever happens.
local lenient = cjson.decode_invalid_numbers()
cjson.decode_invalid_numbers(false)
local ok, result = pcall(step, ARGV[2], ARGV[3])
cjson.decode_invalid_numbers(lenient)
if not ok then
    error(result)
end
return result
