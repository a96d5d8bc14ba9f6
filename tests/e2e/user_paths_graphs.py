"""Graph indexes through the gateway: a graph is created on every node, its nodes and edges are
written to every node, and its reads (edges of a node, forward, backward and in a time window;
nearest nodes to a vector) gather what the nodes hold: each edge and each graph node once.
Every storage node holds the whole graph. Later phases read the graph back, extend it, and
create a graph of their own.
"""
import zududor_pb2 as pb
from user_paths_common import OK, call, settled, status, until, view

GRAPH = "social"
VECTORS = {1: [0.0, 0.0], 2: [1.0, 0.0], 3: [5.0, 5.0], 4: [9.0, 9.0]}
EDGES = [(1, 2, "knows", 100, b"since school"), (1, 3, "likes", 200, b""), (2, 3, "knows", 300, b"p")]
PHASE_NODE = {"fresh": 10, "node-restarted": 20, "cluster-restarted": 30}  # a node each phase adds, linked from 4


def query_edges(r, stub, node_id, **query):
    answer = r.grpc(stub.GraphQueryEdges, pb.GraphQueryEdgesRequest(graph_name=GRAPH, node_id=node_id, **query))
    return view(answer, lambda a: sorted((e.src, e.dst, e.valid_from, e.properties) for e in a.edges))


def nearest(r, stub, query, k, graph=GRAPH):
    answer = r.grpc(stub.GraphSearch, pb.GraphSearchRequest(graph_name=graph, query=query, k=k))
    return view(answer, lambda a: [x.node_id for x in a.results])


def add_node(r, node_id, vector, graph=GRAPH):
    return status(r.grpc(r.gateway.GraphAddNode, pb.GraphAddNodeRequest(
        graph_name=graph, node_id=node_id, properties=f"node {node_id}".encode(), vector=vector)))


def add_edge(r, src, dst, kind, valid_from, properties, graph=GRAPH):
    return status(r.grpc(r.gateway.GraphAddEdge, pb.GraphAddEdgeRequest(
        graph_name=graph, src=src, dst=dst, edge_type=kind, valid_from=valid_from, properties=properties)))


def listed(r):
    code, indexes = r.rest.json("GET", "/api/v1/admin/graph-indexes", token=r.admin_token)
    return {i["index_name"]: (i["dim"], sorted(i["node_ids"])) for i in indexes} if code == 200 else {}


def create(r, name):
    answer = r.grpc(r.gateway.CreateGraphIndex, pb.CreateGraphIndexRequest(name=name, dim=2, m=8))
    return view(answer, lambda a: len({a.adj_cf, a.vec_cf, a.sq_cf, a.edge_cf, a.erev_cf, a.node_cf}))


def write(r):
    r.walk(f"graph {GRAPH}", [
        ("create", lambda: create(r, GRAPH), 6),
        ("listed over REST", lambda: until(lambda: listed(r).get(GRAPH)), (2, [1, 2, 3])),
        ("add nodes", lambda: [add_node(r, n, v) for n, v in VECTORS.items()], [OK] * len(VECTORS)),
        ("add edges", lambda: [add_edge(r, *edge) for edge in EDGES], [OK] * len(EDGES)),
    ])


def reads(r):
    """What the graph holds, read through the gateway and on each node."""
    added = [PHASE_NODE[p] for p in r.state.get("graph_phases", [])]
    one_copy = sorted((s, d, t, p) for s, d, _, t, p in EDGES if s == 1)
    extra = sorted((4, n, n, f"to {n}".encode()) for n in added)
    # Each storage node holds the whole graph (and serves it once it has opened it again).
    rows = [(f"edges of node 1 on storage node {i + 1}", settled(lambda: query_edges(r, node, 1), one_copy), one_copy)
            for i, node in enumerate(r.nodes)]
    rows += [
        ("edges of node 1", query_edges(r, r.gateway, 1), one_copy),
        # Edges into a node are told from that node's side: it is their src.
        ("edges into node 3", query_edges(r, r.gateway, 3, reverse=True), [(3, 1, 200, b""), (3, 2, 300, b"p")]),
        ("edges of node 1 from 150 to 250", query_edges(r, r.gateway, 1, time_start=150, time_end=250),
         [(1, 3, 200, b"")]),
        ("edges of node 4", query_edges(r, r.gateway, 4), extra),
        ("nearest two nodes to (4, 4)", nearest(r, r.gateway, [4.0, 4.0], 2), [3, 2]),
        ("nearest node to (9, 9)", nearest(r, r.gateway, [9.0, 9.0], 1), [4]),
    ]
    r.table(rows)


def extend(r):
    """A node and an edge written in this phase."""
    n = PHASE_NODE[r.phase]
    r.walk(f"graph {GRAPH} extended", [
        ("add a node", lambda: add_node(r, n, [float(n), float(n)]), OK),
        ("add an edge", lambda: add_edge(r, 4, n, "next", n, f"to {n}".encode()), OK),
    ])
    r.state.setdefault("graph_phases", []).append(r.phase)


def own_graph(r):
    name = f"g_{r.phase.replace('-', '_')}"
    r.walk(f"graph {name}", [
        ("create", lambda: create(r, name), 6),
        ("add nodes", lambda: [add_node(r, 1, [0.0, 0.0], name), add_node(r, 2, [3.0, 3.0], name)], [OK, OK]),
        ("nearest node", lambda: nearest(r, r.gateway, [2.5, 2.5], 1, name), [2]),
    ])


def refusals(r):
    gw, nowhere = r.gateway, ("NOT_FOUND", "graph 'nowhere' not found")
    r.table([
        ("GraphAddNode to an unknown graph", status(r.grpc(gw.GraphAddNode, pb.GraphAddNodeRequest(
            graph_name="nowhere", node_id=1))), nowhere),
        ("GraphAddEdge to an unknown graph", status(r.grpc(gw.GraphAddEdge, pb.GraphAddEdgeRequest(
            graph_name="nowhere", src=1, dst=2))), nowhere),
        ("GraphQueryEdges of an unknown graph", status(r.grpc(gw.GraphQueryEdges, pb.GraphQueryEdgesRequest(
            graph_name="nowhere", node_id=1))), nowhere),
        ("GraphSearch of an unknown graph", status(r.grpc(gw.GraphSearch, pb.GraphSearchRequest(
            graph_name="nowhere", query=[0.0, 0.0], k=1))), nowhere),
        ("CreateGraphIndex of an existing graph", status(r.grpc(gw.CreateGraphIndex, pb.CreateGraphIndexRequest(
            name=GRAPH, dim=2))), ("INTERNAL", f"Column family exists: g:{GRAPH}:adj")),
        ("CreateGraphIndex with m_max0 beyond 16 bits", status(r.grpc(gw.CreateGraphIndex, pb.CreateGraphIndexRequest(
            name="wide", dim=2, m_max0=70000))),
         ("INVALID_ARGUMENT", "m_max0 70000 does not fit in 16 bits (at most 65535)")),
        # Neither is served in a cluster of shards, through the gateway or on a node.
        ("GraphTemporalJoin at the gateway", status(r.grpc(gw.GraphTemporalJoin, pb.GraphTemporalJoinRequest(
            graph_name=GRAPH, node_id=1, kv_key_template="t/{timestamp}", kv_cf=1))),
         ("UNIMPLEMENTED", "graph: temporal_join via gateway not yet wired")),
        ("GraphTemporalJoin on a node", status(call(r.nodes[0].GraphTemporalJoin, pb.GraphTemporalJoinRequest(
            graph_name=GRAPH, node_id=1, kv_key_template="t/{timestamp}", kv_cf=1))),
         ("UNIMPLEMENTED", "graph: temporal_join — use gateway")),
        ("DropGraphIndex at the gateway", status(r.grpc(gw.DropGraphIndex, pb.DropGraphIndexRequest(name=GRAPH))),
         ("UNIMPLEMENTED", "graph: drop_graph_index not yet wired")),
        ("the graph stays after a drop", until(lambda: GRAPH in listed(r)), True),
    ])


def run(r):
    if r.phase == "fresh":
        write(r)
        refusals(r)
    extend(r)
    reads(r)
    own_graph(r)
