"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) against
storage nodes: every key-value method, ping and node statistics, with their statuses and
texts.

Usage:
  datanode_client.py STUBS standalone PORT
  datanode_client.py STUBS shard PORT1 PORT2 EPOCH
  datanode_client.py STUBS put PORT KEY VALUE
  datanode_client.py STUBS get PORT KEY VALUE
  datanode_client.py STUBS replicated NODE_PORTS KEY VALUE
  datanode_client.py STUBS cluster CATALOGUE_PORTS NODE_PORTS
STUBS is the folder holding zududor_pb2.py and zududor_pb2_grpc.py. In shard mode node 1
hosts shard 1 ["", "k/m") and shard 2 ["k/m", "p"), node 2 hosts shard 3 ["p", ""), all of
family cf_user (1) at epoch EPOCH. cf_user merges by joining operands with ",".
put and get write and read one key of cf_user on a node (get checks the value); put waits
while the node's group has no leader.
replicated writes the key through whichever of the nodes (comma-separated ports) leads their
group and reads it back from every node.
cluster takes comma-separated ports of the catalogue members and of the storage nodes: it puts
family cf_user into one shard replicated on all the nodes, writes through the shard's leader
and reads the value back from every node.
Every call carries the cluster secret in ZUDUDOR_CLUSTER_SECRET, when that is set.
Prints one line per failed check and exits 1 when there is one.
"""
import json
import os
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

USER_CF = 1
import stock_client  # noqa: E402
from stock_client import PATIENCE, check, failures, until  # noqa: E402

CLUSTER_METADATA = ((("x-zududor-cluster-secret", os.environ["ZUDUDOR_CLUSTER_SECRET"]),)
                    if os.environ.get("ZUDUDOR_CLUSTER_SECRET") else ())


def call(method, request, metadata=()):
    return stock_client.call(method, request, tuple(metadata) + CLUSTER_METADATA)


def status(method, request, metadata=()):
    return stock_client.status(method, request, tuple(metadata) + CLUSTER_METADATA)


def get(stub, key, cf=USER_CF, **routing):
    code, answer = call(stub.Get, pb.GetRequest(cf=cf, key=key, **routing))
    return (answer.found, answer.value) if code == "OK" else (code, answer)


def put(stub, key, value=b"v", cf=USER_CF, **routing):
    return status(stub.Put, pb.PutRequest(cf=cf, key=key, value=value, **routing))


def scan(stub, prefix=b"", cursor=b"", limit=0, **routing):
    code, answer = call(stub.Scan, pb.ScanRequest(cf=USER_CF, prefix=prefix, cursor=cursor, limit=limit, **routing))
    if code != "OK":
        return code, answer
    return [e.key for e in answer.entries], answer.next_cursor, answer.has_more, answer.partial_failure


def entry(key, op=0, value=b"v", cf=USER_CF):
    return pb.WriteEntry(cf=cf, op=op, key=key, value=value)


OK = ("OK", "")
FOUND = lambda value: (True, value)  # noqa: E731
ABSENT = (False, b"")


def common_checks(stub, name):
    """What every node answers alike: ping, refusals before any write, the unbuilt methods."""
    check(f"{name} ping", call(stub.Ping, pb.PingRequest())[1].message, "PONG")
    check(f"{name} reserved put", put(stub, b"_raft/x"),
          ("INVALID_ARGUMENT", 'key "_raft/x" is under the reserved prefix "_raft/"'))
    check(f"{name} reserved merge", status(stub.Merge, pb.MergeRequest(cf=USER_CF, key=b"_branch/k", value=b"1")),
          ("INVALID_ARGUMENT", 'key "_branch/k" is under the reserved prefix "_branch/"'))
    check(f"{name} reserved delete", status(stub.Delete, pb.DeleteRequest(cf=USER_CF, key=b"_causal/next_step_id")),
          ("INVALID_ARGUMENT", 'key "_causal/next_step_id" is under the reserved prefix "_causal/"'))
    for op in (7, -1, 3):
        batch = pb.BatchWriteRequest(entries=[entry(b"a/never"), entry(b"a/never2", op=op)])
        check(f"{name} batch op {op}", status(stub.BatchWrite, batch),
              ("INVALID_ARGUMENT", f"unknown op {op} in entry 1: expected 0 (put), 1 (delete) or 2 (merge)"))
    batch = pb.BatchWriteRequest(entries=[entry(b"a/never"), entry(b"_branch/index")])
    check(f"{name} batch reserved", status(stub.BatchWrite, batch),
          ("INVALID_ARGUMENT", 'key "_branch/index" is under the reserved prefix "_branch/"'))
    check(f"{name} refused batches wrote nothing", get(stub, b"a/never"), ABSENT)
    # The gateway's front-end records under "_redis/": written, listed and prefix-deleted only
    # by requests that carry the gateway's grant, which opens that prefix alone.
    grant = (("zududor-reserved-prefix", "_redis/"),)
    record = pb.PutRequest(cf=USER_CF, key=b"_redis/expiry/k", value=b"12345678")
    refused_record = ("INVALID_ARGUMENT", 'key "_redis/expiry/k" is under the reserved prefix "_redis/"')
    check(f"{name} front-end record without the grant", status(stub.Put, record), refused_record)
    check(f"{name} front-end record under a wrong grant",
          status(stub.Put, record, (("zududor-reserved-prefix", "_raft/"),)), refused_record)
    check(f"{name} front-end batch without the grant",
          status(stub.BatchWrite, pb.BatchWriteRequest(entries=[entry(b"_redis/expiry/k")])), refused_record)
    check(f"{name} the grant opens no other prefix",
          status(stub.Put, pb.PutRequest(cf=USER_CF, key=b"_raft/x", value=b"v"), grant),
          ("INVALID_ARGUMENT", 'key "_raft/x" is under the reserved prefix "_raft/"'))
    check(f"{name} front-end record with the grant", status(stub.Put, record, grant), OK)
    check(f"{name} front-end record merged with the grant",
          status(stub.Merge, pb.MergeRequest(cf=USER_CF, key=b"_redis/expiry/m", value=b"1"), grant), OK)
    listing = pb.ScanRequest(cf=USER_CF, prefix=b"_redis/")
    code, page = call(stub.Scan, listing, grant)
    check(f"{name} granted scan", [e.key for e in page.entries] if code == "OK" else (code, page),
          [b"_redis/expiry/k", b"_redis/expiry/m"])
    check(f"{name} scan without the grant", scan(stub, b"_redis/")[0], [])
    check(f"{name} prefix delete without the grant",
          call(stub.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=USER_CF, prefix=b"_redis/"))[1].deleted, 0)
    check(f"{name} granted prefix delete",
          call(stub.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=USER_CF, prefix=b"_redis/"), grant)[1].deleted, 2)
    check(f"{name} front-end records deleted", get(stub, b"_redis/expiry/k"), ABSENT)
    check(f"{name} empty prefix delete", status(stub.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=USER_CF, prefix=b"")),
          ("INTERNAL", "Other: delete_by_prefix: prefix must be non-empty"))


def standalone(port):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = pb_grpc.ZududOrStub(channel)
        common_checks(stub, "standalone")

        check("put", put(stub, b"a", b"1"), OK)
        check("get", get(stub, b"a"), FOUND(b"1"))
        check("get absent", get(stub, b"missing"), ABSENT)
        check("merge", status(stub.Merge, pb.MergeRequest(cf=USER_CF, key=b"a", value=b"2")), OK)
        check("get merged", get(stub, b"a"), FOUND(b"1,2"))
        check("delete", status(stub.Delete, pb.DeleteRequest(cf=USER_CF, key=b"a")), OK)
        check("get deleted", get(stub, b"a"), ABSENT)
        check("epochs are ignored", put(stub, b"e", shard_id=5, shard_epoch=99), OK)
        check("unknown family", put(stub, b"a", cf=42), ("INTERNAL", "Other: Invalid argument: unknown CF"))

        for i in range(5):
            put(stub, b"s/%d" % i)
        check("scan page 1", scan(stub, b"s/", limit=2), ([b"s/0", b"s/1"], b"s/1", True, False))
        check("scan page 2", scan(stub, b"s/", b"s/1", 2), ([b"s/2", b"s/3"], b"s/3", True, False))
        check("scan page 3", scan(stub, b"s/", b"s/3", 2), ([b"s/4"], b"", False, False))
        check("scan default limit", scan(stub, b"s/"), ([b"s/%d" % i for i in range(5)], b"", False, False))
        # The applied-index record under "_raft/" is in the family: readable, and hidden from scans.
        found, index = get(stub, b"_raft/applied_index")
        check("reserved keys are readable", (found, len(index)), (True, 8))
        check("scan hides reserved keys", scan(stub)[0], [b"e"] + [b"s/%d" % i for i in range(5)])

        batch = pb.BatchWriteRequest(entries=[entry(b"b/1"), entry(b"b/2", value=b"x"), entry(b"b/1", op=1),
                                              entry(b"b/2", op=2, value=b"y")])
        check("batch", status(stub.BatchWrite, batch), OK)
        check("batch put and merge", get(stub, b"b/2"), FOUND(b"x,y"))
        check("batch delete", get(stub, b"b/1"), ABSENT)
        check("empty batch", status(stub.BatchWrite, pb.BatchWriteRequest()), OK)

        code, answer = call(stub.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=USER_CF, prefix=b"s/"))
        check("delete by prefix", (code, answer.deleted if code == "OK" else answer), ("OK", 5))
        check("deleted by prefix", scan(stub, b"s/")[0], [])

        code, stats = call(stub.GetNodeStats, pb.GetNodeStatsRequest())
        check("stats", code, "OK")
        if code == "OK":
            check("stats node", stats.node_id, 0)
            check("stats shards", [s.shard_id for s in stats.shard_stats], [0])
            check("stats families", sorted(c.cf_name for c in stats.shard_stats[0].cf_stats),
                  ["agent_edges", "agent_reverse_edges", "agent_step_contents", "agent_steps", "cf_system", "cf_user"])
            check("stats wal file", stats.wal_file_size_bytes, 0)
            check("stats memory", stats.memory_total_bytes > 0, True)
            check("stats vector indexes", len(stats.vector_index_stats), 0)


def shard(port1, port2, current):
    with grpc.insecure_channel(f"127.0.0.1:{port1}") as c1, grpc.insecure_channel(f"127.0.0.1:{port2}") as c2:
        n1, n2 = pb_grpc.ZududOrStub(c1), pb_grpc.ZududOrStub(c2)
        common_checks(n1, "node 1")
        check("node 1 graph from its node state", status(n1.GraphSearch, pb.GraphSearchRequest(graph_name="g")),
              ("NOT_FOUND", "graph 'g' not found"))
        check("node 1 vector index from its node state",
              status(n1.VectorGet, pb.VectorGetRequest(index_name="v", vector_id=1)),
              ("INTERNAL", "vector index 'v' not found"))
        check("node 2 ping", call(n2.Ping, pb.PingRequest())[1].message, "PONG")
        not_hosted = ("INTERNAL", "Invalid argument: shard 3 is not hosted on this node (node_id=1, replicas=[2])")

        check("put shard 1", put(n1, b"a", b"1"), OK)
        check("get shard 1", get(n1, b"a"), FOUND(b"1"))
        check("get absent", get(n1, b"b"), ABSENT)
        check("merge", status(n1.Merge, pb.MergeRequest(cf=USER_CF, key=b"a", value=b"2")), OK)
        check("get merged", get(n1, b"a"), FOUND(b"1,2"))
        check("delete", status(n1.Delete, pb.DeleteRequest(cf=USER_CF, key=b"a")), OK)
        check("get deleted", get(n1, b"a"), ABSENT)
        check("put other node's shard", put(n1, b"q"), not_hosted)
        check("get other node's shard", get(n1, b"q"), not_hosted)
        check("put node 2", put(n2, b"q", b"2"), OK)
        check("get node 2", get(n2, b"q"), FOUND(b"2"))
        check("unknown family", put(n1, b"a", cf=42), ("INTERNAL", "Invalid argument: unknown cf_id=42"))
        check("family without shards", get(n1, b"ab", cf=0),
              ("INTERNAL", "Invalid argument: no shard for cf=cf_system key=[97, 98]"))

        # The shard epoch: 0 and shards the node does not know pass; any other epoch is stale.
        check("epoch current", put(n1, b"e/1", shard_id=1, shard_epoch=current), OK)
        check("epoch unchecked", put(n1, b"e/2", shard_id=1, shard_epoch=0), OK)
        check("epoch unknown shard", put(n1, b"e/3", shard_id=77, shard_epoch=5), OK)
        for epoch in (current - 1, current + 1):
            stale = ("FAILED_PRECONDITION", f"shard moved: shard 1 epoch {current} != request epoch {epoch}")
            check(f"epoch {epoch} put", put(n1, b"e/4", shard_id=1, shard_epoch=epoch), stale)
            check(f"epoch {epoch} get", get(n1, b"e/1", shard_id=1, shard_epoch=epoch), stale)
            check(f"epoch {epoch} scan", scan(n1, shard_id=1, shard_epoch=epoch), stale)
            check(f"epoch {epoch} batch",
                  status(n1.BatchWrite, pb.BatchWriteRequest(entries=[entry(b"e/4")], shard_id=1, shard_epoch=epoch)),
                  stale)
            check(f"epoch {epoch} prefix delete", status(n1.DeleteByPrefix, pb.DeleteByPrefixRequest(
                cf=USER_CF, prefix=b"e/", shard_id=1, shard_epoch=epoch)), stale)
        check("stale requests wrote nothing", get(n1, b"e/4"), ABSENT)

        # Scans and prefix deletes cover every shard of the family the node hosts, in key order.
        for key in (b"k/a", b"k/b", b"k/n", b"k/z"):
            put(n1, key)
        check("scan across shards 1", scan(n1, b"k/", limit=3), ([b"k/a", b"k/b", b"k/n"], b"k/n", True, False))
        check("scan across shards 2", scan(n1, b"k/", b"k/n", 3), ([b"k/z"], b"", False, False))
        check("scan of one shard", scan(n1, b"k/", shard_id=2, shard_epoch=current), ([b"k/n", b"k/z"], b"", False, False))
        check("scan node 2", scan(n2)[0], [b"q"])
        check("scan other node's shard", scan(n1, b"q"), not_hosted)
        code, answer = call(n1.DeleteByPrefix, pb.DeleteByPrefixRequest(cf=USER_CF, prefix=b"k/"))
        check("delete by prefix across shards", (code, answer.deleted if code == "OK" else answer), ("OK", 4))
        check("deleted across shards", scan(n1, b"k/")[0], [])

        # A batch is written shard by shard, each shard's entries as one write; one with an entry
        # the node cannot route is refused whole.
        keys = (b"c/1", b"m/1", b"c/2")
        batch = pb.BatchWriteRequest(entries=[entry(b"c/1"), entry(b"m/1"), entry(b"q/1"), entry(b"c/2")])
        check("batch with a foreign shard", status(n1.BatchWrite, batch), not_hosted)
        check("a refused batch wrote nothing", [get(n1, key) for key in keys], [ABSENT] * 3)
        batch = pb.BatchWriteRequest(entries=[entry(key) for key in keys])
        check("batch over two shards", status(n1.BatchWrite, batch), OK)
        check("batch over two shards wrote", [get(n1, key) for key in keys], [FOUND(b"v")] * 3)
        batch = pb.BatchWriteRequest(entries=[entry(b"c/3", value=b"x"), entry(b"c/3", op=2, value=b"y"),
                                              entry(b"c/1", op=1)])
        check("batch", status(n1.BatchWrite, batch), OK)
        check("batch merge", get(n1, b"c/3"), FOUND(b"x,y"))
        check("batch delete", get(n1, b"c/1"), ABSENT)
        check("empty batch", status(n1.BatchWrite, pb.BatchWriteRequest()), OK)

        for port, stub, node, shards in ((port1, n1, 1, [1, 2]), (port2, n2, 2, [3])):
            code, stats = call(stub.GetNodeStats, pb.GetNodeStatsRequest())
            check(f"node {node} stats", code, "OK")
            if code == "OK":
                check(f"node {node} stats node", stats.node_id, node)
                check(f"node {node} stats shards", [s.shard_id for s in stats.shard_stats], shards)
                check(f"node {node} stats wal file", stats.wal_file_size_bytes, 0)
                check(f"node {node} stats memory", stats.memory_total_bytes > 0, True)



def put_one(port, key, value):
    """Waits out a group that has not elected its leader yet."""
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = pb_grpc.ZududOrStub(channel)
        answers = []
        until(lambda: answers.append(put(stub, key, value)) or "not leader" not in str(answers[-1]))
        check(f"put {key!r}", answers[-1], OK)


def get_one(port, key, value):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        check(f"get {key!r}", get(pb_grpc.ZududOrStub(channel), key), FOUND(value))


def write_everywhere(stubs, key, value):
    """Puts through whichever node accepts the write (the leader), then reads it on every node."""
    written = until(lambda: any(put(stub, key, value) == OK for stub in stubs))
    check(f"put {key!r} through the leader", written, True)
    for node, stub in enumerate(stubs, start=1):
        check(f"node {node} holds {key!r}", until(lambda: get(stub, key) == FOUND(value)), True)


def replicated(node_ports, key, value):
    channels = [grpc.insecure_channel(f"127.0.0.1:{port}") for port in node_ports]
    write_everywhere([pb_grpc.ZududOrStub(channel) for channel in channels], key, value)
    for channel in channels:
        channel.close()


def cluster(catalogue_ports, node_ports):
    """One cf_user shard on every node; a write through its leader reaches every replica."""
    catalogues = [grpc.insecure_channel(f"127.0.0.1:{port}") for port in catalogue_ports]
    nodes = [grpc.insecure_channel(f"127.0.0.1:{port}") for port in node_ports]
    stubs = [pb_grpc.ZududOrStub(channel) for channel in nodes]

    def cartograph(channel, method, response):
        return channel.unary_unary(f"/zududor.Cartograph/{method}",
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=response.FromString)

    def shards():
        """The catalogue's shards, from the first member that answers."""
        for channel in catalogues:
            code, answer = call(cartograph(channel, "GetShards", pb.GetShardsResponse), pb.GetShardsRequest())
            if code == "OK":
                return list(answer.shards)
        return None

    def propose(op):
        """Proposes at whichever member leads; true once one accepted."""
        request = pb.ProposeMetadataOpRequest(op_json=json.dumps(op).encode())
        for channel in catalogues:
            code, answer = call(cartograph(channel, "ProposeOp", pb.ProposeMetadataOpResponse), request)
            if code == "OK" and answer.success:
                return True
        return False

    def user_shards():
        listed = shards()
        return [s for s in listed if s.cf == "cf_user"] if listed else []

    # The nodes register and the catalogue gives cf_user its first shard.
    first = until(user_shards)
    check("cf_user has its first shard", len(first), 1)
    if failures:
        return
    replicated_id = first[0].id + 100
    check("first shard deleted", until(lambda: propose({"DeleteShard": first[0].id})), True)
    replicas = list(range(1, len(node_ports) + 1))
    shard = {"id": replicated_id, "cf": "cf_user", "start_key": [], "end_key": [], "leader_node": 0,
             "replicas": replicas, "status": "Normal", "epoch": 0}

    def replace_first_shard():
        # A node that registers after the deletion gives cf_user a first shard again, which
        # the replicated one would overlap: delete whatever other shard the family has first.
        for other in user_shards():
            if other.id != replicated_id:
                propose({"DeleteShard": other.id})
        return propose({"CreateShard": shard})

    check("replicated shard created", until(replace_first_shard), True)
    # Its group elects a leader, which reports itself to the catalogue.
    leader = until(lambda: next((s.leader_node for s in (shards() or [])
                                 if s.id == replicated_id and s.leader_node in replicas), 0))
    check("the replicated shard has a leader", leader in replicas, True)
    if failures:
        return
    write_everywhere(stubs, b"cluster/key", b"written through the leader")
    for channel in catalogues + nodes:
        channel.close()


def main():
    mode = sys.argv[2]
    if mode == "standalone":
        standalone(int(sys.argv[3]))
    elif mode == "put":
        put_one(int(sys.argv[3]), sys.argv[4].encode(), sys.argv[5].encode())
    elif mode == "get":
        get_one(int(sys.argv[3]), sys.argv[4].encode(), sys.argv[5].encode())
    elif mode == "replicated":
        replicated([int(p) for p in sys.argv[3].split(",")], sys.argv[4].encode(), sys.argv[5].encode())
    elif mode == "cluster":
        cluster([int(p) for p in sys.argv[3].split(",")], [int(p) for p in sys.argv[4].split(",")])
    else:
        shard(int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
