-- wrk's script for the soak (soak/run.py starts it): each thread walks the
-- schedule from its own offset, sends each case's body with its number in
-- X-Soak-Case, and compares the status and body of every answer but a 5xx
-- with the case's expected answer (the server echoes the number). Each
-- thread stops after SOAK_MAX_PER_THREAD answers; done() writes the counts
-- to SOAK_REPORT.

local threads = {}

function setup(thread)
   thread:set("tid", #threads)
   table.insert(threads, thread)
end

local function slurp(path)
   local f = assert(io.open(path, "rb"))
   local s = f:read("*a")
   f:close()
   return s
end

function init(args)
   local dir = os.getenv("SOAK_CASES")
   limit = tonumber(os.getenv("SOAK_MAX_PER_THREAD"))
   schedule, requests, want_status, want_body = {}, {}, {}, {}
   for id in slurp(dir .. "/schedule.txt"):gmatch("%d+") do
      id = tonumber(id)
      schedule[#schedule + 1] = id
      if requests[id] == nil then
         local expect = slurp(dir .. "/" .. id .. ".expect")
         local nl = expect:find("\n", 1, true)
         want_status[id] = tonumber(expect:sub(1, nl - 1))
         want_body[id] = expect:sub(nl + 1)
         requests[id] = wrk.format("POST", "/signup",
            {["Host"] = "127.0.0.1", ["Content-Type"] = "application/json", ["X-Soak-Case"] = tostring(id)},
            slurp(dir .. "/" .. id .. ".body"))
      end
   end
   pos = (tid * 7919) % #schedule
   answers, wrong, server_errors, examples = 0, 0, 0, ""
end

function request()
   pos = pos % #schedule + 1
   return requests[schedule[pos]]
end

function response(status, headers, body)
   answers = answers + 1
   local id = tonumber(headers["x-soak-case"] or "")
   if status >= 500 then
      -- counted as a server error, not as a wrong answer
      server_errors = server_errors + 1
   elseif id == nil or status ~= want_status[id] or body ~= want_body[id] then
      wrong = wrong + 1
      if #examples < 400 then
         examples = examples .. tostring(id) .. ":" .. status .. " "
      end
   end
   if answers >= limit then
      wrk.thread:stop()
   end
end

function done(summary, latency, requests)
   local totals = {answers = 0, wrong = 0, server_errors = 0}
   local examples = ""
   for _, thread in ipairs(threads) do
      for key, _ in pairs(totals) do
         totals[key] = totals[key] + thread:get(key)
      end
      examples = examples .. thread:get("examples")
   end
   local f = assert(io.open(os.getenv("SOAK_REPORT"), "w"))
   for key, value in pairs(totals) do
      f:write(key, " ", value, "\n")
   end
   local e = summary.errors
   f:write("socket_errors ", e.connect + e.read + e.write + e.timeout, "\n")
   f:write("timeouts ", e.timeout, "\n")
   f:write("duration_us ", summary.duration, "\n")
   f:write("p50_us ", latency:percentile(50), "\n")
   f:write("p99_us ", latency:percentile(99), "\n")
   f:write("max_us ", latency.max, "\n")
   f:write("examples ", examples, "\n")
   f:close()
end
