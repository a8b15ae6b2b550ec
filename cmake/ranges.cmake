# The sane range of every numeric setting, keyed by its name without
# DEVICE_: each POLICY row of TQ_LIMITS in net/net.h, each of
# TQ_ACCESS_SETTINGS, TQ_EVENT_SETTINGS and TQ_MDNS_SETTINGS, and the poll interval. The configuration refuses a cache value outside its
# range (cmake/settings.cmake); tests/settings_check.cmake fails when a
# setting has no row here.
#
# tq_range(NAME MIN MAX [OFF_AT_ZERO] [WHY "reason"]): MIN to MAX inclusive;
# OFF_AT_ZERO accepts 0 as well, where net.h or the access code makes 0 mean
# "no limit"; WHY says why a bound is where it is when that is not obvious,
# and is shown with the refusal.
macro(tq_range name min max)
  cmake_parse_arguments(tq_range "OFF_AT_ZERO" "WHY" "" ${ARGN})
  set(TQ_RANGE_${name} ${min} ${max} ${tq_range_OFF_AT_ZERO} "${tq_range_WHY}")
endmacro()

# The loop: every timeout fires within one interval of its time.
tq_range(POLL_MS 1 1000 WHY "0 spins the loop; above a second every timeout fires a second late")

# Timeouts. None of them is off at 0: each keeps a silent or stalled peer
# from holding a descriptor. The floor is TCP's first retransmission (1 s),
# which an honest client on a weak link may need; the ceiling an hour.
set(tq_timeout WHY "at least TCP's first retransmission (1 s), at most an hour that a silent peer holds a descriptor")
tq_range(FIRST_BYTE_TIMEOUT_MS 1000 3600000 ${tq_timeout})
tq_range(HEAD_TIMEOUT_MS 1000 3600000 ${tq_timeout})
tq_range(BODY_TIMEOUT_MS 1000 3600000 ${tq_timeout})
tq_range(SEND_TIMEOUT_MS 1000 3600000 ${tq_timeout})
tq_range(KEEPALIVE_TIMEOUT_MS 1000 3600000 ${tq_timeout})
tq_range(WS_IDLE_MS 1000 3600000 ${tq_timeout})
tq_range(WS_PONG_MS 1000 3600000 ${tq_timeout})
tq_range(UPLOAD_RATE_WINDOW_MS 1000 3600000
         WHY "a window under a second aborts an upload for one lost segment; an hour lets a trickle hold the upload slot")

# Counts per address (0: no limit): the service has fewer than 1024
# descriptors.
tq_range(MAX_WS_PER_ADDR 1 1024 OFF_AT_ZERO WHY "more than 1024 is no limit either")
tq_range(MAX_CONNS_PER_ADDR 1 1024 OFF_AT_ZERO WHY "more than 1024 is no limit either")
tq_range(MAX_RUNS_PER_ADDR 1 64 OFF_AT_ZERO
         WHY "each run is a process of a small board")
tq_range(RUNS_QUEUED 1 1024 WHY "0 would refuse every run behind a running one; each waiting run holds a connection")

# Memory. A browser's head with its cookies takes a few KiB; the receive
# buffer of one connection is capped at 3 MiB.
tq_range(MAX_HEAD_SIZE 4096 1048576
         WHY "a browser's head with its cookies takes a few KiB; every connection may hold this much while its head arrives")
# 0: no budget.
tq_range(BUFFER_BUDGET 1048576 268435456 OFF_AT_ZERO
         WHY "below 1 MiB a few downloads fail each other, above 256 MiB it is more than the board's memory")

# Uploads (0: no minimum rate).
tq_range(UPLOAD_MIN_RATE 1 1048576 OFF_AT_ZERO
         WHY "above 1 MiB a second a board on Wi-Fi aborts honest uploads")
tq_range(UPLOAD_CONTESTED_RATE 1024 1048576
         WHY "below a KiB a second a contested slot is held as long as an uncontested one; above a MiB a second an honest upload over Wi-Fi loses it")
tq_range(UPLOAD_MAX_MS 60000 86400000
         WHY "a minute to a day for the declared length, at the contested floor rate or more")


# The owner's access.
tq_range(PASSWORD_ITERATIONS 1000 1440000
         WHY "RFC 8018 section 4.2 asks for at least 1000; 1440000 takes ten seconds of a 1 GHz Cortex-A7 for every sign-in")
tq_range(REQUIRE_PASSWORD 0 1 WHY "a flag")
tq_range(LOG_SYSLOG 0 1 WHY "a flag")
tq_range(GUESS_WINDOW_MS 1000 3600000
         WHY "the 11th failure waits 60 windows: above an hour the owner may be locked out for days")
tq_range(GUESSES_PER_DAY 1 1000000
         WHY "0 would refuse the owner's sign-in from every new machine")
tq_range(GUESS_DAY_MS 60000 604800000 WHY "a minute to a week")
tq_range(KNOWN_ADDR_MS 0 31536000000 WHY "0: no address is exempt from the daily checks; at most a year")
tq_range(MAX_SESSIONS 1 1024 WHY "a table of this many sessions is held in memory")
tq_range(SESSION_MAX_AGE 60 34560000 WHY "browsers cap a cookie's Max-Age at 400 days")
tq_range(MAX_KEYS 1 256
         WHY "each key holds about 600 bytes of memory and of the access file, which is read whole")
tq_range(CHECKS_QUEUED 0 64
         WHY "0: only the running check; each queued one waits a hash's time behind the others")
unset(tq_timeout)

# Descriptors.
tq_range(FD_RESERVE 8 512
         WHY "a request holds up to 3 descriptors and the file cache 16; beyond 512 little is left for connections")

# The event stream and the stop of runs.
tq_range(EVENT_QUEUE_BYTES 1024 1048576 WHY "one state event fits in a kilobyte; a stream holds at most a MiB")
tq_range(EVENT_STREAMS_PER_ADDR 1 64 WHY "0 would refuse every stream")
tq_range(EVENT_COMMENT_MS 1000 300000
         WHY "an idle stream must be seen alive before proxies and browsers give up on it")
tq_range(EVENT_LOG_LEVEL 0 4 WHY "a log level")
# mDNS.
tq_range(MDNS 0 1 WHY "a flag")
tq_range(MDNS_RESCAN_MS 1000 3600000
         WHY "the board's Wi-Fi address is announced this long after it comes at most: from a second to an hour")
tq_range(STOP_KILL_MS 100 600000 WHY "a program gets a moment to end on SIGTERM, and never more than ten minutes")
