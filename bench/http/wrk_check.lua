-- wrk script for the side-by-side runs. It prints one line of figures when the run is done:
--   wrk requests=N seconds=S bytes=B status_errors=N socket_errors=N checked=N wrong=N p50_us=N p99_us=N
-- With KELN_WRK_CHECK_EACH=1 every answer is checked: status 200 and a body of
-- KELN_WRK_BODY_BYTES bytes, else it counts as wrong. Checking makes wrk parse every answer,
-- which costs the client time, so the measuring runs leave it off and compare the bytes read
-- with what the counted answers must have taken.

local expected = tonumber(os.getenv("KELN_WRK_BODY_BYTES") or "-1")
checked = 0
wrong = 0

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

if os.getenv("KELN_WRK_CHECK_EACH") == "1" then
  function response(status, headers, body)
    checked = checked + 1
    if status ~= 200 or #body ~= expected then
      wrong = wrong + 1
    end
  end
end

function done(summary, latency, requests)
  local checkedAll, wrongAll = 0, 0
  for _, thread in ipairs(threads) do
    checkedAll = checkedAll + thread:get("checked")
    wrongAll = wrongAll + thread:get("wrong")
  end
  local errors = summary.errors
  io.write(string.format(
    "wrk requests=%d seconds=%.6f bytes=%d status_errors=%d socket_errors=%d checked=%d wrong=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.bytes, errors.status,
    errors.connect + errors.read + errors.write + errors.timeout, checkedAll, wrongAll,
    latency:percentile(50), latency:percentile(99)))
end
