#!/usr/bin/python3
"""Drives the Redis endpoint with the stock python client (Debian python3-redis).

Usage: redis_python_client.py PORT TOKEN  (the endpoint requires AUTH with TOKEN)
Exits non-zero with the failed check on standard error; prints a last line on success.
"""
import socket
import sys
import time

import redis

port, token = int(sys.argv[1]), sys.argv[2]


def check(condition, what):
    if not condition:
        sys.exit(f"check failed: {what}")


def expect_error(call, text, exception=redis.ResponseError):
    try:
        call()
    except exception as e:
        check(text in str(e), f"error {e!r} should contain {text!r}")
        return
    sys.exit(f"check failed: expected an error containing {text!r}")


# Without the token only PING passes.
anonymous = redis.Redis(port=port)
check(anonymous.ping(), "PING without a token")
expect_error(lambda: anonymous.get("k"), "Authentication required", redis.RedisError)
expect_error(lambda: redis.Redis(port=port, password="wrong").get("k"), "invalid JWT", redis.RedisError)

r = redis.Redis(port=port, password=token)
check(r.ping(), "PING")
check(r.echo(b"a\r\nb\x00") == b"a\r\nb\x00", "ECHO keeps any bytes")

# Strings with any bytes, SET options, multi-key commands.
value = bytes(range(256)) * 40
check(r.set(b"bin\x00key", value), "SET binary")
check(r.get(b"bin\x00key") == value, "GET binary")
check(r.strlen(b"bin\x00key") == len(value), "STRLEN")
check(r.set("k", "v", nx=True) is True and r.set("k", "w", nx=True) is None, "SET NX")
check(r.set("k", "w", xx=True, get=True) == b"v", "SET XX GET")
check(r.mset({"a": "1", "b": "2"}) and r.mget("a", "nope", "b") == [b"1", None, b"2"], "MSET/MGET")
check(r.append("s", "abc") == 3 and r.append("s", "de") == 5 and r.get("s") == b"abcde", "APPEND answers lengths")
check(r.exists("a", "a", "nope") == 2 and r.delete("a", "a", "nope") == 1, "EXISTS/DEL")
check(r.getdel("b") == b"2" and r.get("b") is None, "GETDEL")
check(r.type("k") == b"string" and r.type("nope") == b"none", "TYPE")
check(r.dbsize() == 3, f"DBSIZE {r.dbsize()}")  # bin\0key, k, s
expect_error(lambda: r.incr("k"), "atomic increment/decrement is not supported")
expect_error(lambda: r.hget("k", "f"), "WRONGTYPE")

# Expiry.
# Seconds may pass between commands on a loaded machine: the time left is what counts.
check(r.set("e", "v", ex=100) and 90 <= r.ttl("e") <= 100, "SET EX / TTL")
check(90_000 <= r.pttl("e") <= 100_000, "PTTL")
check(r.persist("e") and r.ttl("e") == -1 and r.ttl("nope") == -2, "PERSIST")
check(r.pexpire("e", 150), "PEXPIRE")
deadline = time.monotonic() + 10
while r.get("e") is not None and time.monotonic() < deadline:
    time.sleep(0.05)
check(r.get("e") is None and r.exists("e") == 0, "a key expires")
check(r.set("past", "v") and r.expireat("past", 1) and r.get("past") is None, "EXPIREAT in the past")
expect_error(lambda: r.set("e", "v", ex=10**17), "invalid expire time in 'set' command")
expect_error(lambda: r.expire("k", 10**17), "invalid expire time in 'expire' command")

# KEYS and SCAN paging, over keys in each of cf_user's shards ("b:" below "h", "k:" in
# ["h", "q"), "x:" from "q").
for i in range(1500):
    r.set(f"{'bkx'[i % 3]}:{i}", i)
everything = {f"{'bkx'[i % 3]}:{i}".encode() for i in range(1500)}
expected = {key for key in everything if key.startswith(b"k:")}
check(set(r.keys("k:*")) == expected, "KEYS prefix")
seen = list(r.scan_iter(match="k:*", count=97))
check(len(seen) == len(expected) and set(seen) == expected, "SCAN MATCH paging visits each key once")
seen = list(r.scan_iter(count=41))
check(len(seen) == len(set(seen)) and set(seen) - {b"bin\x00key", b"k", b"s"} == everything,
      "SCAN paging across the shards visits each key once")
cursor, page = r.scan(0, count=10)
check(cursor != 0 and len(page) == 10, "SCAN page and cursor")
cursor2, page2 = r.scan(cursor, count=10)
check(page2 != page, "SCAN continues")
expect_error(lambda: r.keys("u*r"), "only 'prefix*' or '*' patterns are supported for KEYS")
expect_error(lambda: r.scan(123456789), "invalid cursor")

# Pipelining: many commands in flight, answers in order.
pipe = r.pipeline(transaction=False)
for i in range(2000):
    pipe.set(f"p{i}", i)
    pipe.get(f"p{i}")
pipe.incr("p0")
results = pipe.execute(raise_on_error=False)
check(all(results[2 * i] is True and results[2 * i + 1] == str(i).encode() for i in range(2000)), "pipeline order")
check(isinstance(results[-1], redis.ResponseError), "an error inside a pipeline stays in its place")


# Malformed and oversized frames over a raw socket.
def raw(payload):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(payload)
        s.settimeout(20)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data, True
            data += chunk
            if data.endswith(b"+PONG\r\n"):
                return data, False


data, closed = raw(b"*x\r\nPING\r\n")
check(data == b"-ERR protocol error: bad array count 'x'\r\n+PONG\r\n" and not closed, f"bad count: {data!r}")
data, closed = raw(b"*1\r\n:5\r\nPING\r\n")
check(data == b"-ERR protocol error: expected '$', got ':5'\r\n+PONG\r\n", f"bad element: {data!r}")
data, closed = raw(b"*2000000\r\nPING\r\n")
check(data == b"-ERR protocol error: invalid multibulk length\r\n" and closed, f"huge array: {data!r}")
data, closed = raw(b"*1\r\n$600000000\r\nPING\r\n")
check(data == b"-ERR protocol error: invalid bulk length\r\n" and closed, f"huge bulk: {data!r}")
data, closed = raw(b"A" * (64 * 1024 + 1))  # one byte past the line limit
check(data == b"-ERR protocol error: too big inline request\r\n" and closed, f"long line: {data!r}")
data, closed = raw(b"GET k\r\nPING\r\n")
check(data == b"-NOAUTH Authentication required.\r\n+PONG\r\n", f"no token on a raw connection: {data!r}")
data, closed = raw(b"AUTH " + token.encode() + b"\r\n*1\r\n$10\r\nFOO\r\n+OK\r\n\r\nPING\r\n")
check(data == b"+OK\r\n-ERR unknown command 'FOO+OK'\r\n+PONG\r\n", f"CR LF in a name is not echoed: {data!r}")

print("python client: all checks passed")
