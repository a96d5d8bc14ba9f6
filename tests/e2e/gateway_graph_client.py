"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) driving the
graph methods through a gateway in front of two storage nodes in shard mode.

Usage:
  gateway_graph_client.py STUBS PHASE GATEWAY_PORT NODE1_PORT NODE2_PORT
STUBS is the folder holding zududor_pb2.py and zududor_pb2_grpc.py. PHASE "write" creates
graph "social" through the gateway and writes its nodes and edges, then reads them back;
PHASE "read" only reads them back (after a node was restarted). The node ports serve the data
plane and are read directly to see that each node holds its own copy of the graph.
Prints one line per failed check and exits 1 when there is one.
"""
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

GRAPH = "social"
PATIENCE = 60  # seconds a condition of the cluster may take to hold
failures = []

# Graph node id -> its vector; edges from node 1.
VECTORS = {1: [0.0, 0.0], 2: [1.0, 0.0], 3: [5.0, 5.0]}
EDGES = [(1, 2, "knows", 100, b"since school"), (1, 3, "likes", 200, b"")]


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def call(method, request):
    """("OK", response) or (status code name, details)."""
    try:
        return "OK", method(request, timeout=60)
    except grpc.RpcError as error:
        return error.code().name, error.details()


def until_ok(method, request):
    """Calls until the answer is OK or PATIENCE passes (a restarted node takes a while to serve
    again); the last (code, answer)."""
    deadline = time.monotonic() + PATIENCE
    while True:
        code, answer = call(method, request)
        if code == "OK" or time.monotonic() > deadline:
            return code, answer
        time.sleep(0.05)


def edges_of(stub, node_id, reverse=False):
    code, answer = until_ok(stub.GraphQueryEdges,
                            pb.GraphQueryEdgesRequest(graph_name=GRAPH, node_id=node_id, reverse=reverse))
    if code != "OK":
        return (code, answer)
    return sorted((e.src, e.dst, e.valid_from, e.properties) for e in answer.edges)


def nearest(stub, query, k):
    code, answer = until_ok(stub.GraphSearch, pb.GraphSearchRequest(graph_name=GRAPH, query=query, k=k))
    if code != "OK":
        return (code, answer)
    return [r.node_id for r in answer.results]


def write(gw):
    code, ids = call(gw.CreateGraphIndex, pb.CreateGraphIndexRequest(name=GRAPH, dim=2, m=8))
    check("create graph", code, "OK")
    if code != "OK":
        failures.append(f"create graph: {ids}")
        return
    check("column families are distinct", len({ids.adj_cf, ids.vec_cf, ids.sq_cf, ids.edge_cf, ids.erev_cf,
                                                ids.node_cf}), 6)
    code, answer = call(gw.CreateGraphIndex, pb.CreateGraphIndexRequest(name=GRAPH, dim=2))
    check("second creation refused by the nodes", code, "INTERNAL")
    code, answer = call(gw.CreateGraphIndex, pb.CreateGraphIndexRequest(name="wide", dim=2, m_max0=70000))
    check("m_max0 beyond 16 bits refused", (code, answer),
          ("INVALID_ARGUMENT", "m_max0 70000 does not fit in 16 bits (at most 65535)"))

    for node_id, vector in VECTORS.items():
        code, answer = call(gw.GraphAddNode, pb.GraphAddNodeRequest(graph_name=GRAPH, node_id=node_id,
                                                                    properties=f"node {node_id}".encode(),
                                                                    vector=vector))
        check(f"add node {node_id}", (code, answer if code != "OK" else ""), ("OK", ""))
    for src, dst, kind, valid_from, properties in EDGES:
        code, answer = call(gw.GraphAddEdge, pb.GraphAddEdgeRequest(graph_name=GRAPH, src=src, dst=dst, edge_type=kind,
                                                                    valid_from=valid_from, properties=properties))
        check(f"add edge {src}->{dst}", (code, answer if code != "OK" else ""), ("OK", ""))
    code, answer = call(gw.GraphAddEdge, pb.GraphAddEdgeRequest(graph_name="nowhere", src=1, dst=2))
    check("edge of an unknown graph", (code, answer), ("NOT_FOUND", "graph 'nowhere' not found"))


def read(gw, nodes):
    one_copy = sorted((src, dst, valid_from, properties) for src, dst, _, valid_from, properties in EDGES)
    # Each storage node holds the whole graph; the gateway answers each edge once.
    check("edges of 1 through the gateway", edges_of(gw, 1), one_copy)
    for i, node in enumerate(nodes, start=1):
        check(f"edges of 1 on node {i}", edges_of(node, 1), one_copy)
        check(f"reverse edges of 3 on node {i}", edges_of(node, 3, reverse=True), [(3, 1, 200, b"")])
    check("edges of 2 through the gateway", edges_of(gw, 2), [])
    # Node 3 is nearest to (4, 4), then node 2: each once, though both storage nodes find them.
    check("search through the gateway", nearest(gw, [4.0, 4.0], 2), [3, 2])
    check("search keeps k", nearest(gw, [4.0, 4.0], 1), [3])


def main():
    phase = sys.argv[2]
    gateway_port, node1_port, node2_port = (int(p) for p in sys.argv[3:6])
    channels = [grpc.insecure_channel(f"127.0.0.1:{port}") for port in (gateway_port, node1_port, node2_port)]
    gw, *nodes = (pb_grpc.ZududOrStub(channel) for channel in channels)
    if phase == "write":
        write(gw)
    if not failures:
        read(gw, nodes)
    for channel in channels:
        channel.close()
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
