"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto, channels with
grpcio's default settings) against a gateway in front of two storage nodes in shard mode: it
lays family cf_user (1) out as three shards through the catalogue, then calls every key-value
method through the gateway, with values up to the largest a default client reads back.

Usage:
  gateway_kv_client.py STUBS CATALOGUE_PORT GATEWAY_PORT NODE1_PORT NODE2_PORT
  gateway_kv_client.py STUBS CATALOGUE_PORT GATEWAY_PORT layout [TOKEN]
STUBS is the folder holding zududor_pb2.py and zududor_pb2_grpc.py. Node 1 gets shards
["", "h") and ["q", ""), node 2 gets ["h", "q"); the node ports serve the data plane and are
read directly to see where the gateway put each key. "layout" only lays the shards out and
waits until the gateway has written to each of them (then deletes what it wrote), calling the
gateway with the bearer TOKEN when one is given.
Prints one line per failed check and exits 1 when there is one.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

SYSTEM_CF = 0
USER_CF = 1
import stock_client  # noqa: E402
from stock_client import PATIENCE, check, failures, until  # noqa: E402

GATEWAY_METADATA = []  # the bearer token's header, when the gateway requires one


def call(method, request):
    return stock_client.call(method, request, GATEWAY_METADATA)


def status(method, request):
    return stock_client.status(method, request, GATEWAY_METADATA)


OK = ("OK", "")
ABSENT = (False, b"")


def found(value):
    return (True, value)


def get(stub, key, cf=USER_CF, **routing):
    code, answer = call(stub.Get, pb.GetRequest(cf=cf, key=key, **routing))
    return (answer.found, answer.value) if code == "OK" else (code, answer)


def put(stub, key, value):
    return status(stub.Put, pb.PutRequest(cf=USER_CF, key=key, value=value))


def delete_by_prefix(stub, prefix):
    code, answer = call(stub.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=USER_CF, prefix=prefix))
    return answer.deleted if code == "OK" else (code, answer)


def listing(stub, limit):
    """Every key of the family, page by page; a string naming what went wrong otherwise."""
    keys, cursor = [], b""
    for _ in range(200):
        code, page = call(stub.Scan, pb.ScanRequest(cf=USER_CF, cursor=cursor, limit=limit))
        if code != "OK":
            return f"scan failed: {code} {page}"
        if page.partial_failure:
            return "partial failure"
        if len(page.entries) > limit:
            return f"page of {len(page.entries)} entries"
        keys += [e.key for e in page.entries]
        if not page.has_more:
            return keys if page.next_cursor == b"" else f"last page has cursor {page.next_cursor!r}"
        cursor = page.next_cursor
    return "listing did not end"


class Catalogue:
    def __init__(self, channel):
        self.channel = channel

    def _method(self, name, response):
        return self.channel.unary_unary(f"/zududor.Cartograph/{name}",
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=response.FromString)

    def user_shards(self):
        code, answer = call(self._method("GetShards", pb.GetShardsResponse), pb.GetShardsRequest())
        return [s for s in answer.shards if s.cf == "cf_user"] if code == "OK" else []

    def propose(self, op):
        request = pb.ProposeMetadataOpRequest(op_json=json.dumps(op).encode())
        code, answer = call(self._method("ProposeOp", pb.ProposeMetadataOpResponse), request)
        return code == "OK" and answer.success


LAYOUT = {101: (b"", b"h", 1), 102: (b"h", b"q", 2), 103: (b"q", b"", 1)}


def lay_out_shards(catalogue):
    """Replaces cf_user's first shard (made when the nodes registered) by the three of LAYOUT,
    and waits until each has its node as leader."""
    first = until(catalogue.user_shards)
    check("cf_user has its first shard", len(first), 1)
    if failures:
        return False
    # Shards of one family may not overlap: the first one goes before the three come. The
    # catalogue gives a family a first shard only when a node registers, and both have.
    check("first shard deleted", catalogue.propose({"DeleteShard": first[0].id}), True)
    for shard_id, (start, end, node) in LAYOUT.items():
        shard = {"id": shard_id, "cf": "cf_user", "start_key": list(start), "end_key": list(end), "leader_node": 0,
                 "replicas": [node], "status": "Normal", "epoch": 0}
        check(f"shard {shard_id} created", catalogue.propose({"CreateShard": shard}), True)

    def laid_out():
        shards = {s.id: s for s in catalogue.user_shards()}
        return sorted(shards) == sorted(LAYOUT) and all(
            shards[i].leader_node == node and shards[i].status == 0 for i, (_, _, node) in LAYOUT.items())
    check("shards laid out with their leaders", until(laid_out), True)
    return not failures


def gateway_writes_each_shard(gw):
    """Waits until the gateway, following the catalogue, writes to each shard; leaves nothing.
    The gateway's copy of the catalogue can lag the catalogue: while it still holds the first
    shard, a put is routed there (the node writes it to the shard it knows now), and the
    delete that follows can fall between the first shard's deletion and the new shards'
    creation in the gateway's copy (NOT_FOUND "no shard"). So each put and delete are retried
    as a pair."""
    def put_and_delete(key):
        return put(gw, key, b"v") == OK and status(gw.Delete, pb.DeleteRequest(cf=USER_CF, key=key)) == OK
    for key in (b"apple", b"kiwi", b"zucchini"):
        check(f"put and delete {key!r}", until(lambda: put_and_delete(key)), True)


def key_value(gw, n1, n2):
    keys = [b"apple", b"banana", b"cherry", b"h", b"kiwi", b"mango", b"pear", b"q", b"quince", b"zucchini", b"\xff"]
    # The gateway learns the layout from its own copy of the catalogue: the first write of each
    # shard waits for it.
    for key in (b"apple", b"kiwi", b"zucchini"):
        check(f"first put {key!r}", until(lambda: put(gw, key, b"v-" + key) == OK), True)
    for key in keys:
        check(f"put {key!r}", put(gw, key, b"v-" + key), OK)
    for key in keys:
        check(f"get {key!r}", get(gw, key), found(b"v-" + key))
    check("get absent", get(gw, b"absent"), ABSENT)
    # Each key sits on the node that leads its shard, and on that node only.
    check("apple on node 1", get(n1, b"apple"), found(b"v-apple"))
    check("kiwi on node 2", get(n2, b"kiwi"), found(b"v-kiwi"))
    check("q on node 1", get(n1, b"q"), found(b"v-q"))
    check("kiwi not on node 1", get(n1, b"kiwi")[0], "INTERNAL")

    # cf_user merges append the operand's bytes: onto a value, and onto nothing.
    for operand in (b"+m1", b"+m2"):
        check(f"merge {operand!r}", status(gw.Merge, pb.MergeRequest(cf=USER_CF, key=b"mango", value=operand)), OK)
    check("get merged", get(gw, b"mango"), found(b"v-mango+m1+m2"))
    check("merge onto nothing", status(gw.Merge, pb.MergeRequest(cf=USER_CF, key=b"fresh", value=b"m1")), OK)
    check("get merged onto nothing", get(gw, b"fresh"), found(b"m1"))
    check("fresh on node 1", get(n1, b"fresh"), found(b"m1"))
    keys.append(b"fresh")
    # So do merges in cf_system: no family keeps a lone operand in place of what lies beneath.
    check("system put", status(gw.Put, pb.PutRequest(cf=SYSTEM_CF, key=b"sys", value=b"base")), OK)
    for key in (b"sys", b"sys-bare"):
        for operand in (b"+s1", b"+s2"):
            check(f"system merge {key!r} {operand!r}",
                  status(gw.Merge, pb.MergeRequest(cf=SYSTEM_CF, key=key, value=operand)), OK)
    check("system merged onto a value", get(gw, b"sys", cf=SYSTEM_CF), found(b"base+s1+s2"))
    check("system merged onto nothing", get(gw, b"sys-bare", cf=SYSTEM_CF), found(b"+s1+s2"))

    check("delete", status(gw.Delete, pb.DeleteRequest(cf=USER_CF, key=b"banana")), OK)
    check("get deleted", get(gw, b"banana"), ABSENT)
    check("delete absent", status(gw.Delete, pb.DeleteRequest(cf=USER_CF, key=b"banana")), OK)
    keys.remove(b"banana")

    # One batch over the three shards, a delete and a merge among its puts: every part lands on
    # its shard.
    batch = [pb.WriteEntry(cf=USER_CF, op=0, key=k, value=b"batch-" + k) for k in (b"b1", b"k1", b"r1", b"b2", b"k2")]
    batch.append(pb.WriteEntry(cf=USER_CF, op=1, key=b"cherry"))
    batch.append(pb.WriteEntry(cf=USER_CF, op=2, key=b"pear", value=b"+b"))
    check("batch", status(gw.BatchWrite, pb.BatchWriteRequest(entries=batch)), OK)
    keys += [b"b1", b"k1", b"r1", b"b2", b"k2"]
    keys.remove(b"cherry")
    for key in (b"b1", b"k1", b"r1", b"b2", b"k2"):
        check(f"batch get {key!r}", get(gw, key), found(b"batch-" + key))
    check("batch delete", get(gw, b"cherry"), ABSENT)
    check("batch merge", get(gw, b"pear"), found(b"v-pear+b"))
    check("b2 on node 1", get(n1, b"b2"), found(b"batch-b2"))
    check("k2 on node 2", get(n2, b"k2"), found(b"batch-k2"))
    check("r1 on node 1", get(n1, b"r1"), found(b"batch-r1"))
    check("empty batch", status(gw.BatchWrite, pb.BatchWriteRequest()),
          ("INVALID_ARGUMENT", "batch_write: empty entries"))

    keys.sort()
    for limit in range(1, 8):
        check(f"paged scan, limit {limit}", listing(gw, limit), keys)

    # Prefix deletes count what every shard deleted.
    check("delete prefix b", delete_by_prefix(gw, b"b"), 2)
    check("delete prefix k", delete_by_prefix(gw, b"k"), 3)  # kiwi, k1, k2
    check("delete prefix q", delete_by_prefix(gw, b"q"), 2)  # q, quince
    check("delete prefix nothing", delete_by_prefix(gw, b"nothing"), 0)
    check("delete empty prefix", delete_by_prefix(gw, b"")[0], "INTERNAL")
    remaining = [k for k in keys if k[:1] not in (b"b", b"k", b"q")]
    check("scan after prefix deletes", listing(gw, 3), remaining)
    deleted = sum(delete_by_prefix(gw, bytes([c])) for c in sorted({k[0] for k in remaining}))
    check("delete the rest by prefix", deleted, len(remaining))
    check("scan after deleting everything", listing(gw, 3), [])


VALUE_LIMIT = 3932160  # bytes of a value that a default client reads back in any answer
KEY_LIMIT = 1024


def large_values(gw, n1):
    """Values up to the limit, through a channel with grpcio's default settings (answers of at
    most 4 MiB): each is read back alone and in scan pages; larger ones are refused."""
    sizes = {b"g1": VALUE_LIMIT, b"g2": 10, b"g3": 1_500_000, b"i1": 3_000_000, b"i2": 20, b"r1": 2_500_000,
             b"r2": 30, b"r3": VALUE_LIMIT}
    for key, size in sizes.items():
        check(f"put {size} bytes", put(gw, key, key[:1] * size), OK)
    check("get at the limit", get(gw, b"g1"), found(b"g" * VALUE_LIMIT))
    check("get at the limit from its node", get(n1, b"r3"), found(b"r" * VALUE_LIMIT))
    check("one byte over the limit", put(gw, b"g4", b"g" * (VALUE_LIMIT + 1)),
          ("INVALID_ARGUMENT", f"value of {VALUE_LIMIT + 1} bytes exceeds the limit of {VALUE_LIMIT} bytes"))
    check("key over the limit", put(gw, b"k" * (KEY_LIMIT + 1), b"v"),
          ("INVALID_ARGUMENT", f"key of {KEY_LIMIT + 1} bytes exceeds the limit of {KEY_LIMIT} bytes"))
    check("merge over the limit", status(gw.Merge, pb.MergeRequest(cf=USER_CF, key=b"g2", value=b"m" * (5 << 20)))[0],
          "INVALID_ARGUMENT")
    for limit in (0, 2, 10000):
        listed, cursor = {}, b""
        for _ in range(50):
            code, page = call(gw.Scan, pb.ScanRequest(cf=USER_CF, cursor=cursor, limit=limit))
            if code != "OK":
                listed = f"scan failed: {code} {page}"
                break
            listed.update((e.key, len(e.value)) for e in page.entries)
            if not page.has_more:
                break
            cursor = page.next_cursor
        check(f"scan of large values, limit {limit}", listed, sizes)
    for key in sizes:
        check(f"delete {key!r}", status(gw.Delete, pb.DeleteRequest(cf=USER_CF, key=key)), OK)


def main():
    if sys.argv[4:5] == ["layout"]:
        if len(sys.argv) > 5:
            GATEWAY_METADATA.append(("authorization", f"Bearer {sys.argv[5]}"))
        with grpc.insecure_channel(f"127.0.0.1:{sys.argv[2]}") as catalogue, \
                grpc.insecure_channel(f"127.0.0.1:{sys.argv[3]}") as gateway:
            if lay_out_shards(Catalogue(catalogue)):
                gateway_writes_each_shard(pb_grpc.ZududOrStub(gateway))
        for failure in failures:
            print(failure)
        return 1 if failures else 0
    catalogue_port, gateway_port, node1_port, node2_port = (int(p) for p in sys.argv[2:6])
    channels = [grpc.insecure_channel(f"127.0.0.1:{port}")
                for port in (catalogue_port, gateway_port, node1_port, node2_port)]
    if lay_out_shards(Catalogue(channels[0])):
        stubs = [pb_grpc.ZududOrStub(channel) for channel in channels[1:]]
        key_value(*stubs)
        large_values(stubs[0], stubs[1])
    for channel in channels:
        channel.close()
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
