"""The gateway's Redis endpoint through the stock python client (python3-redis), which logs in
with AUTH and a bearer token: every command of the table with a reply it checks and its main
refusal (most often too few arguments), the refused and wrong-type command families, and the
keys, with and without a time to live, that later phases read back. Redis values are the keys
of cf_user, which the gRPC and REST clients read too.
"""
import time

import redis

import zududor_pb2 as pb
from user_paths_common import view

ARITY = "wrong number of arguments for '{}'"
REFUSED = {
    "FLUSHDB/FLUSHALL not supported by ZududOR": ["FLUSHDB", "FLUSHALL"],
    "transactions are not supported by ZududOR": ["MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH"],
    "scripting is not supported by ZududOR": ["EVAL", "EVALSHA", "SCRIPT"],
    "pub/sub is not supported by ZududOR": ["PUBLISH", "SUBSCRIBE", "UNSUBSCRIBE", "PSUBSCRIBE", "PUNSUBSCRIBE"],
    "atomic increment/decrement is not supported by ZududOR": ["INCR", "DECR", "INCRBY", "DECRBY", "INCRBYFLOAT"],
    "atomic conditional set is not supported by ZududOR": ["SETNX", "SETEX", "PSETEX", "GETSET", "MSETNX"],
}
WRONG_TYPE = ["HSET", "HGET", "HDEL", "HLEN", "HMSET", "HMGET", "HKEYS", "HVALS", "HSCAN", "HGETALL", "HEXISTS",
              "HINCRBY", "LPUSH", "RPUSH", "LPOP", "RPOP", "LLEN", "LSET", "LREM", "LTRIM", "LRANGE", "LINDEX",
              "LINSERT", "SADD", "SREM", "SCARD", "SDIFF", "SSCAN", "SUNION", "SINTER", "SMEMBERS", "SISMEMBER", "ZADD",
              "ZREM", "ZCARD", "ZRANK", "ZSCAN", "ZRANGE", "ZSCORE", "ZREVRANGE", "ZRANGEBYSCORE"]
WRONGTYPE = ("error", "WRONGTYPE Operation against a key holding the wrong kind of value")


def error(text):
    return ("error", text)


class Between:
    """A reply that must be an integer from `low` to `high` (times to live shrink as it runs)."""

    def __init__(self, low, high):
        self.low, self.high = low, high

    def __eq__(self, got):
        return isinstance(got, int) and self.low <= got <= self.high

    def __repr__(self):
        return f"an integer from {self.low} to {self.high}"


class Client:
    """One connection; each command's reply as the client parses it, an error as ("error", text)."""

    def __init__(self, port, token=None):
        self.connection = redis.Connection(port=port, password=token, socket_timeout=60)

    def __call__(self, *args):
        self.connection.send_command(*args)
        try:
            return self.connection.read_response()
        except redis.ResponseError as e:
            return error(str(e))
        except redis.AuthenticationError as e:
            return error(str(e))

    def close(self):
        self.connection.disconnect()


def command_table(r, c):
    k = f"rp:{r.phase}:"
    now = int(time.time())
    rows = [
        (["PING"], b"PONG"), (["PING", "hi"], b"hi"),
        (["ECHO", "a b"], b"a b"), (["ECHO"], error(ARITY.format("ECHO"))),
        (["SELECT", "0"], b"OK"), (["SELECT", "1"], error("DB index is out of range")),
        (["HELLO"], [b"server", b"zududor", b"version", b"0.1.0", b"proto", 2, b"mode", b"standalone", b"role",
                     b"master"]),
        (["HELLO", "3"], error("NOPROTO sorry this protocol version is not supported")),
        (["COMMAND", "COUNT"], 25), (["COMMAND", "DOCS"], []),
        (["CLIENT", "ID"], 0), (["CLIENT", "SETNAME", "me"], b"OK"), (["CLIENT", "GETNAME"], None),
        (["INFO", "keyspace"], b"# Keyspace\r\n\r\n"),
        (["SET", k + "a", "1"], b"OK"), (["SET", k + "a", "2", "NX"], None), (["SET", k + "a", "3", "XX", "GET"], b"1"),
        (["SET", k + "a", "x", "BOGUS"], error("syntax error")),
        (["SET", k + "a", "x", "EX", "0"], error("invalid expire time in 'set' command")),
        (["SET", "_redis/x", "1"], error('key "_redis/x" is under the reserved prefix "_redis/"')),
        (["SET", k + "a"], error(ARITY.format("SET"))),
        (["GET", k + "a"], b"3"), (["GET", k + "none"], None), (["GET"], error(ARITY.format("GET"))),
        (["MSET", k + "b", "1", k + "c", "2"], b"OK"), (["MSET", k + "b", "1", k + "c"], error(ARITY.format("MSET"))),
        (["MGET", k + "b", k + "none", k + "c"], [b"1", None, b"2"]), (["MGET"], error(ARITY.format("MGET"))),
        (["GETDEL", k + "b"], b"1"), (["GETDEL", k + "b"], None), (["GETDEL"], error(ARITY.format("GETDEL"))),
        (["APPEND", k + "s", "ab"], 2), (["APPEND", k + "s", "cd"], 4),
        (["APPEND", k + "s"], error(ARITY.format("APPEND"))),
        (["STRLEN", k + "s"], 4), (["STRLEN", k + "none"], 0), (["STRLEN"], error(ARITY.format("STRLEN"))),
        (["EXISTS", k + "s", k + "s", k + "none"], 2), (["EXISTS"], error(ARITY.format("EXISTS"))),
        (["TYPE", k + "s"], b"string"), (["TYPE", k + "none"], b"none"), (["TYPE"], error(ARITY.format("TYPE"))),
        (["DEL", k + "s", k + "none"], 1), (["DEL"], error(ARITY.format("DEL"))),
        # Expiry.
        (["SET", k + "e", "v", "EX", "1000"], b"OK"), (["TTL", k + "e"], Between(900, 1000)),
        (["PTTL", k + "e"], Between(900_000, 1_000_000)),
        (["PERSIST", k + "e"], 1), (["TTL", k + "e"], -1), (["PERSIST", k + "e"], 0),
        (["EXPIRE", k + "e", "500"], 1), (["TTL", k + "e"], Between(400, 500)),
        (["PEXPIRE", k + "e", "600000"], 1), (["PTTL", k + "e"], Between(500_000, 600_000)),
        (["EXPIREAT", k + "e", str(now + 700)], 1), (["TTL", k + "e"], Between(600, 700)),
        (["PEXPIREAT", k + "e", "1000"], 1), (["GET", k + "e"], None), (["EXISTS", k + "e"], 0),
        (["TTL", k + "none"], -2), (["PTTL", k + "none"], -2), (["EXPIRE", k + "none", "10"], 0),
        (["EXPIRE", k + "a", "-5"], error("value is not an integer or out of range")),
        (["PEXPIRE", k + "a", "1.5"], error("value is not an integer or out of range")),
    ] + [([name], error(ARITY.format(name))) for name in ("TTL", "PTTL", "PERSIST")] + [
        ([name, k + "a"], error(ARITY.format(name))) for name in ("EXPIRE", "PEXPIRE", "EXPIREAT", "PEXPIREAT")
    ] + [
        # Listings.
        (["KEYS", k + "*"], [(k + key).encode() for key in ("a", "c")]),
        (["SCAN", "0", "MATCH", k + "*", "COUNT", "1000"], [b"0", [(k + key).encode() for key in ("a", "c")]]),
        (["KEYS", "u*r"], error("only 'prefix*' or '*' patterns are supported for KEYS")),
        (["KEYS"], error("wrong number of arguments for 'keys' command")),
        (["SCAN", "zz"], error("invalid cursor")),
        (["SCAN", "0", "TYPE", "string"], error("unsupported option 'TYPE'")),
        (["FOO"], error("unknown command 'FOO'")),
    ] + [([name, "x"], error(text)) for text, names in REFUSED.items() for name in names] + [
        ([name, "x"], WRONGTYPE) for name in WRONG_TYPE]
    r.table([(" ".join(args), c(*args), want) for args, want in rows])
    before = c("DBSIZE")
    c("SET", k + "counted", "1")
    r.check("DBSIZE counts a new key", c("DBSIZE"), before + 1 if isinstance(before, int) else "an integer")


def other_clients(r, c):
    """A Redis value is a cf_user key for the gRPC and REST clients."""
    key = f"rp:{r.phase}:shared"
    c("SET", key, "from redis")
    r.table([
        ("a Redis value read over gRPC", view(r.grpc(r.gateway.Get, pb.GetRequest(cf=1, key=key.encode())),
                                             lambda a: (a.found, a.value)), (True, b"from redis")),
        ("a Redis value read over REST", r.rest.call("POST", "/api/v1/kv/get", {"cf": 1, "key": key},
                                                     token=r.user_token), (200, '{"found":true,"value":"from redis"}')),
    ])


def logins(r):
    anonymous = Client(r.endpoints["redis"])
    header, payload, _ = r.admin_token.split(".")
    r.table([
        ("PING without a token", anonymous("PING"), b"PONG"),
        ("GET without a token", anonymous("GET", "k"), error("Authentication required.")),
        ("AUTH with a forged token", anonymous("AUTH", f"{header}.{payload}.{'A' * 43}")[0], "error"),
        ("AUTH with a user's token", anonymous("AUTH", r.user_token), b"OK"),
        ("GET after AUTH", anonymous("GET", "rp:nothing"), None),
        ("QUIT", anonymous("QUIT"), b"OK"),
    ])
    anonymous.close()


def keep(r, c):
    k = f"rp:{r.phase}:"
    c("SET", k + "keep", f"kept in {r.phase}")
    c("SET", k + "ttl", "t", "EX", "100000")
    r.state.setdefault("redis_phases", []).append(r.phase)


def read_back(r, c):
    for p in r.state.get("redis_phases", []):
        if p != r.phase:
            r.table([
                (f"the key set in phase {p}", c("GET", f"rp:{p}:keep"), f"kept in {p}".encode()),
                (f"the key set in phase {p} with a time to live", c("TTL", f"rp:{p}:ttl"), Between(1, 100000)),
            ])


def run(r):
    c = Client(r.endpoints["redis"], r.admin_token)
    try:
        read_back(r, c)
        if r.phase == "fresh":
            command_table(r, c)
            logins(r)
        other_clients(r, c)
        keep(r, c)
    finally:
        c.close()
