"""Key-value data through the gateway's data plane, in every column family: the built-in
cf_system (0) and cf_user (1), and the family each phase creates over REST. In each family a
walk writes, reads, merges (a merge operand is appended to the value), deletes, batches, scans
and deletes by prefix under the phase's own keys; the keys it leaves are read back in every
later phase. Every family is replicated on all three nodes. With them the methods' refusals,
the methods a storage node serves itself, and values at and over the size limit.
"""
import re

import zududor_pb2 as pb
from user_paths_common import OK, all_until, b, call, status, until, view, written
from user_paths_rest import shards_of

UNKNOWN = 4242  # a column family id no one made
PAGE = 2


def get(r, cf, key):
    return view(r.grpc(r.gateway.Get, pb.GetRequest(cf=cf, key=b(key))), lambda a: (a.found, a.value))


def put(r, cf, key, value):
    """A put as a client makes it: one whose outcome a leader change left unknown ("leadership
    lost", as a large value's replication can meet on a loaded machine) is sent again; a put is
    idempotent."""
    return written(lambda: status(r.grpc(r.gateway.Put, pb.PutRequest(cf=cf, key=b(key), value=b(value)))))


def merge(r, cf, key, value):
    return status(r.grpc(r.gateway.Merge, pb.MergeRequest(cf=cf, key=b(key), value=b(value))))


def delete(r, cf, key):
    return status(r.grpc(r.gateway.Delete, pb.DeleteRequest(cf=cf, key=b(key))))


def scan(r, cf, prefix, limit=0):
    """Every entry under `prefix`, page by page of `limit` (0: the default page)."""
    entries, cursor = [], b""
    for _ in range(1000):
        code, page = r.grpc(r.gateway.Scan, pb.ScanRequest(cf=cf, prefix=b(prefix), cursor=cursor, limit=limit))
        if code != "OK":
            return code, page
        entries += [(e.key.decode(), e.value.decode()) for e in page.entries]
        if not page.has_more:
            return entries
        cursor = page.next_cursor
    return "the scan did not end"


def families(r):
    known = r.state.setdefault("families", {})
    known.update({"cf_system": 0, "cf_user": 1})
    return known


# Answers of a write to a family whose shard the cluster is still placing, electing a leader
# for, or opening; any other answer is the family's own.
PASSING = ("not leader", "no shard", "shard moved", "not hosted", "unknown column family id", "not yet registered")


def wait_until_served(r):
    """Until each family takes a write, every family at once, or answers a refusal that no
    wait would change (its walk reports it)."""
    ready = f"ready/{r.phase}"

    def answered(cf):
        code, text = put(r, cf, ready, "x")
        passing = code in ("UNAVAILABLE", "DEADLINE_EXCEEDED") or any(t in text for t in PASSING)
        return code == "OK" or not passing

    all_until([lambda cf=cf: answered(cf) for cf in families(r).values()])


def walk(r, name, cf):
    """This phase's walk in one family; what it leaves goes into the state."""
    p = r.phase
    v = {i: f"{name}:{p}:v{i}" for i in range(1, 6)}
    k = {i: f"{p}/k{i}" for i in range(1, 6)}
    batch = [pb.WriteEntry(cf=cf, op=0, key=b(k[5]), value=b(v[5])), pb.WriteEntry(cf=cf, op=1, key=b(k[3])),
             pb.WriteEntry(cf=cf, op=2, key=b(k[1]), value=b"+b")]
    left = {k[1]: v[1] + "+m+b", k[4]: "m4", k[5]: v[5]}
    done = r.walk(f"family {name}", [
        ("put", lambda: [put(r, cf, k[i], v[i]) for i in (1, 2, 3)], [OK] * 3),
        ("get", lambda: get(r, cf, k[1]), (True, b(v[1]))),
        ("merge onto a value", lambda: merge(r, cf, k[1], "+m"), OK),
        ("read the merge", lambda: get(r, cf, k[1]), (True, b(v[1] + "+m"))),
        ("merge onto nothing", lambda: merge(r, cf, k[4], "m4"), OK),
        ("read that merge", lambda: get(r, cf, k[4]), (True, b"m4")),
        ("delete", lambda: delete(r, cf, k[2]), OK),
        ("read the deleted key", lambda: get(r, cf, k[2]), (False, b"")),
        ("batch of a put, a delete and a merge",
         lambda: status(r.grpc(r.gateway.BatchWrite, pb.BatchWriteRequest(entries=batch))), OK),
        ("read the batch", lambda: [get(r, cf, k[i]) for i in (5, 3, 1)],
         [(True, b(v[5])), (False, b""), (True, b(left[k[1]]))]),
        ("scan", lambda: scan(r, cf, f"{p}/"), sorted(left.items())),
        (f"scan in pages of {PAGE}", lambda: scan(r, cf, f"{p}/", PAGE), sorted(left.items())),
        ("delete by prefix", lambda: [put(r, cf, f"{p}/tmp/{i}", "t") for i in (1, 2)] + [view(
            r.grpc(r.gateway.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=cf, prefix=b(f"{p}/tmp/"))),
            lambda a: a.deleted)], [OK, OK, 2]),
        ("scan after the prefix delete", lambda: scan(r, cf, f"{p}/"), sorted(left.items())),
    ])
    if done:
        r.state.setdefault("kv", {}).setdefault(name, {})[p] = left


def read_back(r):
    for name, written in sorted(r.state.get("kv", {}).items()):
        for phase, left in sorted(written.items()):
            if phase != r.phase:
                r.check(f"family {name} holds what phase {phase} left", scan(r, families(r)[name], f"{phase}/"),
                        sorted(left.items()))


def split_keys(r):
    """Keys of cf_user around the key at which the second phase splits their shard
    (user_paths_rest.py): written in the first phase, read back by key and by scan in every
    phase after it."""
    keys = {f"split/{c}": f"value of {c}" for c in "abcdefghijklmnopqrstuvwxyz"}
    if r.phase == "fresh":
        r.check("write the keys of the split", [put(r, 1, k, v) for k, v in sorted(keys.items())], [OK] * len(keys))
        return
    r.table([
        ("keys of the split that do not read back",
         [k for k, v in sorted(keys.items()) if get(r, 1, k) != (True, b(v))], []),
        ("the keys of the split, scanned", scan(r, 1, "split/"), sorted(keys.items())),
    ])


def replicated_everywhere(r):
    for name in sorted(families(r)):
        replicas = [sorted(s["replicas"]) for s in shards_of(r, name)]
        r.check(f"family {name} is replicated on every node", replicas or "no shard", [[1, 2, 3]] * len(replicas))


def refusals(r):
    gw = r.gateway
    unknown = ("NOT_FOUND", f"unknown column family id {UNKNOWN}")
    r.table([
        ("Get in an unknown family", status(r.grpc(gw.Get, pb.GetRequest(cf=UNKNOWN, key=b"k"))), unknown),
        ("Put in an unknown family", status(r.grpc(gw.Put, pb.PutRequest(cf=UNKNOWN, key=b"k", value=b"v"))), unknown),
        ("Delete in an unknown family", status(r.grpc(gw.Delete, pb.DeleteRequest(cf=UNKNOWN, key=b"k"))), unknown),
        ("Merge in an unknown family", status(r.grpc(gw.Merge, pb.MergeRequest(cf=UNKNOWN, key=b"k", value=b"v"))),
         unknown),
        ("Scan of an unknown family", status(r.grpc(gw.Scan, pb.ScanRequest(cf=UNKNOWN))), unknown),
        ("DeleteByPrefix in an unknown family",
         status(r.grpc(gw.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=UNKNOWN, prefix=b"k"))), unknown),
        ("BatchWrite in an unknown family", status(r.grpc(gw.BatchWrite, pb.BatchWriteRequest(
            entries=[pb.WriteEntry(cf=UNKNOWN, key=b"k", value=b"v")]))), unknown),
        ("an empty BatchWrite", status(r.grpc(gw.BatchWrite, pb.BatchWriteRequest())),
         ("INVALID_ARGUMENT", "batch_write: empty entries")),
        ("Put of a reserved key", status(r.grpc(gw.Put, pb.PutRequest(cf=1, key=b"_redis/x", value=b"v"))),
         ("INVALID_ARGUMENT", 'key "_redis/x" is under the reserved prefix "_redis/"')),
        ("DeleteByPrefix of everything", status(r.grpc(gw.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=1, prefix=b""))),
         ("INTERNAL", "Other: delete_by_prefix: prefix must be non-empty")),
        ("Scan from a cursor it did not give", view(r.grpc(gw.Scan, pb.ScanRequest(cf=1, cursor=b"\x01x")),
                                                  lambda a: "OK")[0], "INVALID_ARGUMENT"),
        ("MultiGet at the gateway", status(r.grpc(gw.MultiGet, pb.MultiGetRequest(keys=[pb.KeyRef(cf=1, key=b"k")]))),
         ("UNIMPLEMENTED", "multi_get: not served to clients; use get")),
        ("GetNodeStats at the gateway", status(r.grpc(gw.GetNodeStats, pb.GetNodeStatsRequest())),
         ("UNIMPLEMENTED", "use /api/v1/admin/stats on the management API")),
        ("Ping at the gateway", view(call(gw.Ping, pb.PingRequest()), lambda a: a.message), "PONG (gateway)"),
    ])


def node_methods(r):
    """The methods the gateway does not route, as each storage node serves them."""
    r.table([(f"Ping node {i + 1}", view(call(node.Ping, pb.PingRequest()), lambda a: a.message), "PONG")
             for i, node in enumerate(r.nodes)] +
            [(f"GetNodeStats of node {i + 1}", view(call(node.GetNodeStats, pb.GetNodeStatsRequest()),
                                                    lambda a: a.node_id), i + 1) for i, node in enumerate(r.nodes)])
    shard = shards_of(r, "cf_user")[0]
    node = r.nodes[shard["leader_node"] - 1]
    key = f"{r.phase}/multi"
    r.walk("MultiGet on cf_user's leader", [
        ("put through the gateway", lambda: put(r, 1, key, "mv"), OK),
        ("read on the node", lambda: view(call(node.MultiGet, pb.MultiGetRequest(
            keys=[pb.KeyRef(cf=1, key=b(key)), pb.KeyRef(cf=1, key=b"absent")], shard_id=shard["id"])),
            lambda a: [(v.found, v.value) for v in a.values]), [(True, b"mv"), (False, b"")]),
        ("delete through the gateway", lambda: delete(r, 1, key), OK),
    ])


def value_limit(r):
    """The largest value a write takes, from the refusal of a 5 MiB one (None when it is taken)."""
    code, text = status(r.grpc(r.gateway.Put, pb.PutRequest(cf=1, key=b"large/over", value=b"o" * (5 << 20))))
    # The text may name the value's size beside the limit, which is the smaller.
    sizes = [int(n) for n in re.findall(r"(\d+) bytes", text)] if code == "INVALID_ARGUMENT" else []
    if not r.check("a 5 MiB value is refused, naming the limit in bytes", (code, bool(sizes)),
                   ("INVALID_ARGUMENT", True)):
        # What a default client sees of the value it could write.
        r.table([
            ("a 5 MiB value reads back with default client settings",
             view(r.grpc(r.gateway.Get, pb.GetRequest(cf=1, key=b"large/over")), lambda a: len(a.value)), 5 << 20),
            ("a scan page holding a 5 MiB value", view(r.grpc(r.gateway.Scan, pb.ScanRequest(cf=1, prefix=b"large/")),
                                                       lambda a: len(a.entries)), 1),
        ])
        delete(r, 1, "large/over")
        return None
    return min(sizes)


def large_values(r):
    limit = value_limit(r)
    if limit is not None:
        at = b"L" * limit
        over = pb.PutRequest(cf=1, key=b"large/over", value=at + b"+")
        r.table([
            ("a value at the limit is written", put(r, 1, "large/at", at), OK),
            ("it reads back with default client settings", get(r, 1, "large/at"), (True, at)),
            ("a scan page holding it", view(r.grpc(r.gateway.Scan, pb.ScanRequest(cf=1, prefix=b"large/")),
                                            lambda a: [len(e.value) for e in a.entries]), [limit]),
            ("one byte over is refused", status(r.grpc(r.gateway.Put, over))[0], "INVALID_ARGUMENT"),
            ("one byte over in a batch is refused", status(r.grpc(r.gateway.BatchWrite, pb.BatchWriteRequest(
                entries=[pb.WriteEntry(cf=1, key=b"large/over", value=over.value)])))[0], "INVALID_ARGUMENT"),
        ])
        r.state["value_limit"] = limit
    # The REST body limit (2 MiB) holds a value of nearly that size.
    size = min(limit or 1 << 21, (1 << 21) - 100)
    value = "R" * size
    r.table([
        ("REST: a value near the body limit", written(lambda: r.rest.call(
            "POST", "/api/v1/kv/put", {"cf": 1, "key": "large/rest", "value": value}, token=r.user_token)), (204, "")),
        ("REST: it reads back", get(r, 1, "large/rest"), (True, b(value))),
        ("REST: a body over the limit", r.rest.call("POST", "/api/v1/kv/put", {"cf": 1, "key": "large/rest",
                                                                               "value": "R" * (1 << 21)},
                                                   token=r.user_token),
         (413, "Failed to buffer the request body: length limit exceeded")),
    ])
    r.state["large"] = size


def large_values_read_back(r):
    if "value_limit" in r.state:
        r.check("the value at the limit reads back", get(r, 1, "large/at"), (True, b"L" * r.state["value_limit"]))
    if "large" in r.state:
        r.check("the large REST value reads back", get(r, 1, "large/rest"), (True, b"R" * r.state["large"]))


def run(r):
    wait_until_served(r)
    for name, cf in sorted(families(r).items()):
        walk(r, name, cf)
    read_back(r)
    split_keys(r)
    replicated_everywhere(r)
    if r.phase == "fresh":
        refusals(r)
        node_methods(r)
        large_values(r)
    else:
        large_values_read_back(r)
