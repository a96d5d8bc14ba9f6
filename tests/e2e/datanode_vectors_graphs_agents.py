"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) against a
standalone storage node: the vector, index, graph and agent-state methods with their statuses
and texts, and what survives a restart of the node.

Usage:
  datanode_vectors_graphs_agents.py STUBS fill PORT
  datanode_vectors_graphs_agents.py STUBS after_restart PORT
"fill" runs against a fresh node; "after_restart" against the same node restarted after it.
Prints one line per failed check and exits 1 when there is one.
"""
import random
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

USER_CF = 1
DIM = 32
COUNT = 2000
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def call(method, request):
    """("OK", response) or (status code name, details)."""
    try:
        return "OK", method(request, timeout=60)
    except grpc.RpcError as error:
        return error.code().name, error.details()


def status(method, request):
    code, answer = call(method, request)
    return (code, "") if code == "OK" else (code, answer)


def ok(name, method, request):
    code, answer = call(method, request)
    if code != "OK":
        failures.append(f"{name}: {code} {answer}")
        return None
    return answer


OK = ("OK", "")


def dataset():
    rng = random.Random(20261214)
    return [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(COUNT)]


def queries():
    rng = random.Random(7)
    return [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(20)]


def recall_at_10(stub, vectors):
    hits = 0
    for query in queries():
        exact = sorted(range(COUNT), key=lambda i: sum((a - b) ** 2 for a, b in zip(vectors[i], query)))[:10]
        answer = ok("search", stub.VectorSearch, pb.VectorSearchRequest(index_name="emb", query=query, k=10))
        if answer is None:
            return 0.0
        hits += len(set(exact) & {r.id for r in answer.results})
    return hits / (10 * len(queries()))


# ---- vectors and indexes ----

def vector_checks(stub):
    config = pb.VectorIndexConfig(dim=DIM)
    check("create index", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(index_name="emb", config=config)), OK)
    check("create index again", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(index_name="emb", config=config)),
          ("ALREADY_EXISTS", "vector index 'emb' already exists"))
    check("create without config", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(index_name="x")),
          ("INVALID_ARGUMENT", "missing vector index config"))
    check("create dim 0", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(
        index_name="x", config=pb.VectorIndexConfig(dim=0))), ("INVALID_ARGUMENT", "dim must be > 0"))
    check("create unsafe name", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(
        index_name="../x", config=config))[0], "INVALID_ARGUMENT")
    check("create SpFreshLsm", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(
        index_name="lsm", config=pb.VectorIndexConfig(dim=4, index_type=6))),
        ("FAILED_PRECONDITION", "SpFreshLsm requires a data directory"))
    check("create pq-hnsw", status(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(
        index_name="pq", config=pb.VectorIndexConfig(dim=8, index_type=1))), OK)
    check("drop", status(stub.DropVectorIndex, pb.DropVectorIndexRequest(index_name="pq")), OK)
    check("drop unknown", status(stub.DropVectorIndex, pb.DropVectorIndexRequest(index_name="pq")),
          ("NOT_FOUND", "vector index 'pq' not found"))

    check("put unknown index", status(stub.VectorPut, pb.VectorPutRequest(index_name="nope", vector_id=1, vector=[1.0])),
          ("NOT_FOUND", "vector index 'nope' not found"))
    check("put wrong dim", status(stub.VectorPut, pb.VectorPutRequest(index_name="emb", vector_id=1, vector=[1.0])),
          ("INVALID_ARGUMENT", f"vector dimension mismatch: index 'emb' has dimension {DIM}, the vector has 1"))
    check("get unknown index", status(stub.VectorGet, pb.VectorGetRequest(index_name="nope", vector_id=1)),
          ("INTERNAL", "vector index 'nope' not found"))
    answer = ok("empty batch", stub.VectorBatchPut, pb.VectorBatchPutRequest(index_name="emb"))
    check("empty batch inserted", answer and answer.inserted, 0)

    vectors = dataset()
    # Half in batches, half one by one from eight threads at once (the batcher folds them).
    for start in range(0, COUNT // 2, 100):
        entries = [pb.VectorBatchPutEntry(vector_id=i, vector=vectors[i]) for i in range(start, start + 100)]
        answer = ok("batch put", stub.VectorBatchPut, pb.VectorBatchPutRequest(index_name="emb", vectors=entries))
        check("batch put inserted", answer and answer.inserted, 100)

    def put_range(ids):
        for i in ids:
            ok("put", stub.VectorPut, pb.VectorPutRequest(index_name="emb", vector_id=i, vector=vectors[i]))
    threads = [threading.Thread(target=put_range, args=(range(COUNT // 2 + t, COUNT, 8),)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    got = ok("get", stub.VectorGet, pb.VectorGetRequest(index_name="emb", vector_id=5))
    check("get found", got and got.found, True)
    check("get vector", got and [round(x, 5) for x in got.vector], [round(x, 5) for x in vectors[5]])
    got = ok("get absent", stub.VectorGet, pb.VectorGetRequest(index_name="emb", vector_id=999999))
    check("get absent", got and (got.found, list(got.vector)), (False, []))
    sample = ok("sample", stub.VectorSample, pb.VectorSampleRequest(index_name="emb", max_samples=10))
    check("sample", sample and (sample.dim, sample.count, len(sample.vectors)), (DIM, 10, 10 * DIM))
    check("train hnsw", status(stub.VectorTrain, pb.VectorTrainRequest(index_name="emb")),
          ("INTERNAL", "index 'emb' is not quantization-enabled"))

    recall = recall_at_10(stub, vectors)
    if recall < 0.9:
        failures.append(f"recall@10 {recall} below 0.9")

    # Deletes of ids beyond the dataset: the searches above and after the restart do not change.
    ok("put extra", stub.VectorBatchPut, pb.VectorBatchPutRequest(index_name="emb", vectors=[
        pb.VectorBatchPutEntry(vector_id=COUNT + i, vector=[0.0] * DIM) for i in range(3)]))
    answer = ok("batch delete", stub.VectorBatchDelete, pb.VectorBatchDeleteRequest(
        index_name="emb", vector_ids=[COUNT, COUNT + 1]))
    check("batch delete deleted", answer and answer.deleted, 2)
    check("delete", status(stub.VectorDelete, pb.VectorDeleteRequest(index_name="emb", vector_id=COUNT + 2)), OK)
    got = ok("get deleted", stub.VectorGet, pb.VectorGetRequest(index_name="emb", vector_id=COUNT + 2))
    check("get deleted", got and got.found, False)


# ---- graphs ----

def edge_tuples(answer):
    return [(e.src, e.dst, e.edge_type, e.valid_from, e.valid_to, e.properties) for e in answer.edges]


def graph_checks(stub):
    check("graph without name", status(stub.CreateGraphIndex, pb.CreateGraphIndexRequest(dim=2)),
          ("INVALID_ARGUMENT", "graph index name must not be empty"))
    check("graph dim 0", status(stub.CreateGraphIndex, pb.CreateGraphIndexRequest(name="s")),
          ("INVALID_ARGUMENT", "dim must be > 0"))
    created = ok("create graph", stub.CreateGraphIndex, pb.CreateGraphIndexRequest(name="social", dim=2))
    check("graph ids distinct", created and len({created.adj_cf, created.vec_cf, created.sq_cf, created.edge_cf,
                                                 created.erev_cf, created.node_cf}), 6)
    check("graph again", status(stub.CreateGraphIndex, pb.CreateGraphIndexRequest(name="social", dim=2)),
          ("INTERNAL", "Column family exists: g:social:adj"))
    check("drop graph", status(stub.DropGraphIndex, pb.DropGraphIndexRequest(name="social")),
          ("UNIMPLEMENTED", "graph: drop_graph_index not yet wired"))
    for method, request in ((stub.GraphAddNode, pb.GraphAddNodeRequest(graph_name="nope")),
                            (stub.GraphAddEdge, pb.GraphAddEdgeRequest(graph_name="nope")),
                            (stub.GraphQueryEdges, pb.GraphQueryEdgesRequest(graph_name="nope")),
                            (stub.GraphSearch, pb.GraphSearchRequest(graph_name="nope")),
                            (stub.GraphTemporalJoin, pb.GraphTemporalJoinRequest(graph_name="nope"))):
        check("unknown graph", status(method, request), ("NOT_FOUND", "graph 'nope' not found"))
    for node in range(1, 6):
        check("add node", status(stub.GraphAddNode, pb.GraphAddNodeRequest(
            graph_name="social", node_id=node, properties=f"p{node}".encode(), vector=[float(node), 0.5])), OK)
    check("add edge knows", status(stub.GraphAddEdge, pb.GraphAddEdgeRequest(
        graph_name="social", src=1, dst=2, edge_type="knows", valid_from=100, properties=b"since 100")), OK)
    check("add edge likes", status(stub.GraphAddEdge, pb.GraphAddEdgeRequest(
        graph_name="social", src=1, dst=3, edge_type="likes", valid_from=200, valid_to=300)), OK)
    ok("price 100", stub.Put, pb.PutRequest(cf=USER_CF, key=b"price:100", value=b"42"))
    graph_reads(stub)


def graph_reads(stub):
    """What the graph answers before and after the restart alike."""
    answer = ok("query", stub.GraphQueryEdges, pb.GraphQueryEdgesRequest(graph_name="social", node_id=1))
    edges = sorted(edge_tuples(answer), key=lambda e: e[1]) if answer else []
    check("query all", [(e[0], e[1], e[3], e[4], e[5]) for e in edges], [(1, 2, 100, 0, b"since 100"),
                                                                         (1, 3, 200, 300, b"")])
    check("query type text", edges[:1] and edges[0][2], "type_33608")
    answer = ok("query knows", stub.GraphQueryEdges, pb.GraphQueryEdgesRequest(graph_name="social", node_id=1,
                                                                              edge_type="knows"))
    check("query knows", answer and [e.dst for e in answer.edges], [2])
    answer = ok("query window", stub.GraphQueryEdges, pb.GraphQueryEdgesRequest(graph_name="social", node_id=1,
                                                                               time_start=101))
    check("query window", answer and [e.dst for e in answer.edges], [3])
    answer = ok("query reverse", stub.GraphQueryEdges, pb.GraphQueryEdgesRequest(graph_name="social", node_id=2,
                                                                                reverse=True))
    check("query reverse", answer and [(e.src, e.dst) for e in answer.edges], [(2, 1)])
    answer = ok("search", stub.GraphSearch, pb.GraphSearchRequest(graph_name="social", query=[4.1, 0.5], k=2))
    check("graph search", answer and [r.node_id for r in answer.results], [4, 5])
    answer = ok("join", stub.GraphTemporalJoin, pb.GraphTemporalJoinRequest(
        graph_name="social", node_id=1, kv_key_template="price:{timestamp}", kv_cf=USER_CF))
    # One entry per edge in the edges' order (type id, then the other node); sorted here by node.
    check("join", answer and sorted((e.edge.dst, e.kv_key, e.kv_found, e.kv_value) for e in answer.entries),
          [(2, "price:100", True, b"42"), (3, "price:200", False, b"")])


# ---- agent state ----

def agent_checks(stub):
    check("fork unknown parent", status(stub.AgentFork, pb.AgentForkRequest(parent_branch_id=99)),
          ("INTERNAL", 'InvalidArgument("parent branch 99 not found")'))
    b1 = ok("fork", stub.AgentFork, pb.AgentForkRequest(label="one")).branch_id
    b2 = ok("fork", stub.AgentFork, pb.AgentForkRequest(label="two")).branch_id
    check("fork ids differ", b1 != b2, True)
    ok("main value", stub.Put, pb.PutRequest(cf=USER_CF, key=b"agent/k", value=b"main"))
    check("branch put", status(stub.AgentBranchPut, pb.AgentBranchPutRequest(
        branch_id=b1, cf=USER_CF, key=b"agent/k", value=b"branch")), OK)
    got = ok("branch get", stub.AgentBranchGet, pb.AgentBranchGetRequest(branch_id=b1, cf=USER_CF, key=b"agent/k"))
    check("branch get", got and (got.found, got.value), (True, b"branch"))
    got = ok("main get", stub.AgentBranchGet, pb.AgentBranchGetRequest(branch_id=0, cf=USER_CF, key=b"agent/k"))
    check("main get", got and got.value, b"main")
    got = ok("absent", stub.AgentBranchGet, pb.AgentBranchGetRequest(branch_id=b1, cf=USER_CF, key=b"agent/none"))
    check("absent", got and (got.found, got.value), (False, b""))
    check("put main branch", status(stub.AgentBranchPut, pb.AgentBranchPutRequest(branch_id=0, cf=USER_CF, key=b"x")),
          ("INTERNAL", 'InvalidArgument("branch 0 not found")'))
    check("merge", status(stub.AgentMergeBranch, pb.AgentMergeBranchRequest(branch_id=b1)), OK)
    got = ok("get merged", stub.Get, pb.GetRequest(cf=USER_CF, key=b"agent/k"))
    check("merged into main", got and got.value, b"branch")
    check("discard", status(stub.AgentDiscardBranch, pb.AgentDiscardBranchRequest(branch_id=b2)), OK)
    check("discard again", status(stub.AgentDiscardBranch, pb.AgentDiscardBranchRequest(branch_id=b2)),
          ("INTERNAL", f'InvalidArgument("branch {b2} is Discarded, not Active")'))
    check("fork discarded", status(stub.AgentFork, pb.AgentForkRequest(parent_branch_id=b2)),
          ("INTERNAL", f'InvalidArgument("parent branch {b2} is not active")'))
    listed = ok("list", stub.AgentListBranches, pb.AgentListBranchesRequest())
    check("list", listed and sorted((b.id, b.status, b.label) for b in listed.branches),
          [(b1, "Merged", "one"), (b2, "Discarded", "two")])

    cas = ok("cas", stub.AgentCasPut, pb.AgentCasPutRequest(cf=USER_CF, key=b"agent/cas", expected_seq=0, new_value=b"1"))
    check("cas first", cas and (cas.success, cas.new_seq, cas.actual_seq), (True, 1, 0))
    cas = ok("cas", stub.AgentCasPut, pb.AgentCasPutRequest(cf=USER_CF, key=b"agent/cas", expected_seq=0, new_value=b"2"))
    check("cas stale", cas and (cas.success, cas.new_seq, cas.actual_seq), (False, 0, 1))

    check("step type", status(stub.AgentAddStep, pb.AgentAddStepRequest(step_type="observe")),
          ("INVALID_ARGUMENT", "unknown step_type: observe"))
    s1 = ok("step", stub.AgentAddStep, pb.AgentAddStepRequest(agent_id="a", step_type="Observe", content=b"saw")).step_id
    s2 = ok("step", stub.AgentAddStep, pb.AgentAddStepRequest(agent_id="a", step_type="Think", content=b"")).step_id
    check("step ids", (s1, s2), (1, 2))
    check("edge type", status(stub.AgentAddEdge, pb.AgentAddEdgeRequest(src_step_id=s1, dst_step_id=s2)),
          ("INVALID_ARGUMENT", "unknown edge_type: "))
    check("edge", status(stub.AgentAddEdge, pb.AgentAddEdgeRequest(
        src_step_id=s1, dst_step_id=s2, edge_type="Triggers", valid_from=1000, props=b"p")), OK)
    check("expire", status(stub.AgentExpireEdge, pb.AgentExpireEdgeRequest(
        src_step_id=s1, dst_step_id=s2, edge_type="Triggers", expire_at=2000)), OK)
    check("edges both", status(stub.AgentGetEdges, pb.AgentGetEdgesRequest(step_id=s1, direction="both")),
          ("INVALID_ARGUMENT", "direction must be 'forward' or 'backward'"))
    check("window backward", status(stub.AgentGetEdges, pb.AgentGetEdgesRequest(
        step_id=s1, direction="backward", window_start=1, window_end=5)),
        ("INVALID_ARGUMENT", "window query only supports 'forward' direction"))
    check("traverse word", status(stub.AgentLocalTraverse, pb.AgentLocalTraverseRequest(direction="up")),
          ("INVALID_ARGUMENT", "unknown direction: up"))
    agent_reads(stub, s1, s2)
    return s1, s2


def agent_reads(stub, s1, s2):
    """What the agent state answers before and after the restart alike."""
    step = ok("get step", stub.AgentGetStep, pb.AgentGetStepRequest(step_id=s1))
    check("step json", step and step.found and b'"step_type":"Observe"' in step.step_json, True)
    check("step absent", ok("get step", stub.AgentGetStep, pb.AgentGetStepRequest(step_id=99)).found, False)
    content = ok("content", stub.AgentGetContent, pb.AgentGetContentRequest(step_id=s2))
    check("empty content", content and (content.found, content.content), (True, b""))
    edges = ok("edges", stub.AgentGetEdges, pb.AgentGetEdgesRequest(step_id=s1, direction="forward"))
    check("edges plain", edges and [(e.peer_step_id, e.edge_type, e.props, e.valid_from) for e in edges.edges],
          [(s2, "Triggers", b"p", 0)])
    at = ok("edges at", stub.AgentGetEdges, pb.AgentGetEdgesRequest(step_id=s1, direction="forward", at_timestamp=2500))
    check("expired at", at and len(at.edges), 0)
    at = ok("edges at", stub.AgentGetEdges, pb.AgentGetEdgesRequest(step_id=s2, direction="backward", at_timestamp=1500))
    check("valid at", at and [e.peer_step_id for e in at.edges], [s1])
    window = ok("window", stub.AgentGetEdges, pb.AgentGetEdgesRequest(step_id=s1, direction="forward",
                                                                     window_start=500, window_end=1500))
    check("window", window and [(e.valid_from, e.valid_to) for e in window.edges], [(1000, 2000)])
    history = ok("history", stub.AgentEdgeHistory, pb.AgentEdgeHistoryRequest(
        src_step_id=s1, dst_step_id=s2, edge_type="Triggers"))
    check("history", history and [(e.src, e.dst, e.valid_from, e.valid_to) for e in history.edges],
          [(s1, s2, 1000, 2000)])
    walk = ok("traverse", stub.AgentLocalTraverse, pb.AgentLocalTraverseRequest(start_step_id=s1, direction="forward",
                                                                               max_depth=3))
    check("traverse", walk and (len(walk.step_jsons), [e.peer_step_id for e in walk.edges]), (2, [s2]))


def watch_checks(stub):
    """A subscription sees the writes made after it, in order, filtered by family and prefix."""
    stream = stub.AgentSubscribeWrites(pb.AgentSubscribeWritesRequest(cf=USER_CF, prefix=b"w/"), timeout=60)
    seen = []
    ready = threading.Event()

    def read():
        stream.initial_metadata()  # the headers come once the subscription is in place
        ready.set()
        for event in stream:
            seen.append((event.key, event.op, event.seq))
            if len(seen) == 12:
                return
    reader = threading.Thread(target=read)
    reader.start()
    ready.wait(60)
    for i in range(10):
        ok("watched put", stub.Put, pb.PutRequest(cf=USER_CF, key=f"w/{i}".encode(), value=b"v"))
        ok("unwatched put", stub.Put, pb.PutRequest(cf=USER_CF, key=f"x/{i}".encode(), value=b"v"))
        ok("other family", stub.Put, pb.PutRequest(cf=0, key=f"w/{i}".encode(), value=b"v"))
    ok("watched delete", stub.Delete, pb.DeleteRequest(cf=USER_CF, key=b"w/0"))
    ok("watched cas", stub.AgentCasPut, pb.AgentCasPutRequest(cf=USER_CF, key=b"w/cas", expected_seq=1, new_value=b"c"))
    reader.join(60)
    stream.cancel()
    want = [(f"w/{i}".encode(), "put", 0) for i in range(10)] + [(b"w/0", "delete", 0), (b"w/cas", "put", 0)]
    check("watch", seen, want)


def main():
    phase, port = sys.argv[2], sys.argv[3]
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = pb_grpc.ZududOrStub(channel)
        if phase == "fill":
            vector_checks(stub)
            graph_checks(stub)
            agent_checks(stub)
            watch_checks(stub)
        else:
            recall = recall_at_10(stub, dataset())
            if recall < 0.9:
                failures.append(f"recall@10 after restart {recall} below 0.9")
            got = ok("get deleted", stub.VectorGet, pb.VectorGetRequest(index_name="emb", vector_id=COUNT + 2))
            check("deleted stays deleted", got and got.found, False)
            check("dropped stays dropped", status(stub.VectorGet, pb.VectorGetRequest(index_name="pq", vector_id=1)),
                  ("INTERNAL", "vector index 'pq' not found"))
            graph_reads(stub)
            agent_reads(stub, 1, 2)
            got = ok("merged", stub.Get, pb.GetRequest(cf=USER_CF, key=b"agent/k"))
            check("merged after restart", got and got.value, b"branch")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
