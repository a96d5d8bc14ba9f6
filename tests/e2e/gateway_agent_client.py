"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) against the
agent-state service of a gateway that checks bearer tokens, in front of two storage nodes that
registered themselves with the gateway's catalogue as nodes 1 and 2.

Usage:
  gateway_agent_client.py STUBS GATEWAY_PORT NODE1_PORT NODE2_PORT TOKEN
STUBS is the folder holding zududor_pb2.py and zududor_pb2_grpc.py; TOKEN is a valid bearer
token for the gateway. The agent state lives in the agent group, whose members are the replicas
of cf_system's first shard: node 1 alone (the first node to register). The node ports are read
directly (nodes check no token) to see where the gateway sent each call.
Prints one line per failed check and exits 1 when there is one.
"""
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

USER_CF = 1
from stock_client import PATIENCE as TIMEOUT, call, check, failures, status, until  # noqa: E402

OK = ("OK", "")


class Authorized:
    """Calls of one stub, each with the bearer token."""

    def __init__(self, stub, token):
        self.stub = stub
        self.metadata = [("authorization", f"Bearer {token}")]

    def ok(self, name, method, request):
        code, answer = call(getattr(self.stub, method), request, self.metadata)
        if code != "OK":
            failures.append(f"{name}: {code} {answer}")
            return None
        return answer

    def status(self, method, request):
        return status(getattr(self.stub, method), request, self.metadata)


def token_checks(agents, plane, token):
    unauthenticated = ("UNAUTHENTICATED", "missing Authorization header")
    check("fork without token", status(agents.Fork, pb.AgentForkRequest(label="x")), unauthenticated)
    check("traverse without token", status(agents.Traverse, pb.AgentTraverseRequest()), unauthenticated)
    check("similar chains without token", status(agents.FindSimilarChains, pb.AgentFindSimilarChainsRequest()),
          unauthenticated)
    header, payload, _ = token.split(".")
    forged = f"{header}.{payload}.{'A' * 43}"  # an all-zero signature
    check("fork with a forged token",
          status(agents.Fork, pb.AgentForkRequest(), [("authorization", f"Bearer {forged}")]),
          ("UNAUTHENTICATED", "invalid JWT: InvalidSignature"))
    stream = agents.WatchPrefix(pb.AgentWatchPrefixRequest(cf=USER_CF, prefix=b"w/"), timeout=TIMEOUT)
    try:
        for _ in stream:
            break
        failures.append("watch without token: the stream opened")
    except grpc.RpcError as error:
        check("watch without token", (error.code().name, error.details()), unauthenticated)
    # The data-plane service's agent methods check the token, then refuse.
    check("data-plane AgentFork without token", status(plane.AgentFork, pb.AgentForkRequest()), unauthenticated)
    check("data-plane AgentFork", status(plane.AgentFork, pb.AgentForkRequest(),
                                         [("authorization", f"Bearer {token}")]),
          ("UNIMPLEMENTED", "agent_fork: use AgentStateService"))


def branch_checks(agents, node1, node2):
    """Fork, write, read through, merge and discard, all on node 1."""
    cas_write(agents, b"br/main", b"from-main")
    b1 = agents.ok("fork", "Fork", pb.AgentForkRequest(label="one")).branch_id
    b2 = agents.ok("fork", "Fork", pb.AgentForkRequest(label="two")).branch_id
    check("branch put", agents.status("BranchPut", pb.AgentBranchPutRequest(
        branch_id=b1, cf=USER_CF, key=b"br/k", value=b"branch")), OK)
    got = agents.ok("branch get", "BranchGet", pb.AgentBranchGetRequest(branch_id=b1, cf=USER_CF, key=b"br/k"))
    check("branch get", got and (got.found, got.value), (True, b"branch"))
    got = agents.ok("read through", "BranchGet", pb.AgentBranchGetRequest(branch_id=b1, cf=USER_CF, key=b"br/main"))
    check("read through", got and (got.found, got.value), (True, b"from-main"))
    got = agents.ok("main before merge", "BranchGet", pb.AgentBranchGetRequest(branch_id=0, cf=USER_CF, key=b"br/k"))
    check("main before merge", got and (got.found, got.value), (False, b""))
    check("merge", agents.status("MergeBranch", pb.AgentMergeBranchRequest(branch_id=b1)), OK)
    got = agents.ok("main after merge", "BranchGet", pb.AgentBranchGetRequest(branch_id=0, cf=USER_CF, key=b"br/k"))
    check("main after merge", got and (got.found, got.value), (True, b"branch"))
    check("discard", agents.status("DiscardBranch", pb.AgentDiscardBranchRequest(branch_id=b2)), OK)
    code, _ = agents.status("DiscardBranch", pb.AgentDiscardBranchRequest(branch_id=b2))
    check("discard again fails", code != "OK", True)
    listed = agents.ok("list", "ListBranches", pb.AgentListBranchesRequest())
    want = [(b1, "Merged", "one"), (b2, "Discarded", "two")]
    check("list", listed and sorted((b.id, b.status, b.label) for b in listed.branches), want)
    # Every branch lives in the agent group, on node 1; node 2 holds no member of it.
    direct = node1.AgentListBranches(pb.AgentListBranchesRequest(), timeout=TIMEOUT)
    check("node 1 branches", sorted((b.id, b.status, b.label) for b in direct.branches), want)
    check("node 2 branches", status(node2.AgentListBranches, pb.AgentListBranchesRequest()),
          ("UNAVAILABLE", "agent group is not open on this node"))


def step_checks(agents):
    s1 = agents.ok("step", "AddStep", pb.AgentAddStepRequest(agent_id="a", step_type="Observe", content=b"saw"))
    s2 = agents.ok("step", "AddStep", pb.AgentAddStepRequest(agent_id="a", step_type="Think", content=b"mused"))
    if not s1 or not s2:
        sys.exit("no steps")
    s1, s2 = s1.step_id, s2.step_id
    check("edge", agents.status("AddEdge", pb.AgentAddEdgeRequest(
        src_step_id=s1, dst_step_id=s2, edge_type="Triggers", valid_from=1000, props=b"p")), OK)
    step = agents.ok("get step", "GetStep", pb.AgentGetStepRequest(step_id=s1))
    check("get step", step and step.found and b"Observe" in step.step_json, True)
    check("step absent", agents.ok("get step", "GetStep", pb.AgentGetStepRequest(step_id=10 ** 9)).found, False)
    content = agents.ok("content", "GetContent", pb.AgentGetContentRequest(step_id=s2))
    check("content", content and (content.found, content.content), (True, b"mused"))
    edges = agents.ok("edges", "GetEdges", pb.AgentGetEdgesRequest(step_id=s1, direction="forward"))
    check("edges", edges and [(e.peer_step_id, e.edge_type, e.props) for e in edges.edges], [(s2, "Triggers", b"p")])
    check("expire", agents.status("ExpireEdge", pb.AgentExpireEdgeRequest(
        src_step_id=s1, dst_step_id=s2, edge_type="Triggers", expire_at=2000)), OK)
    history = agents.ok("history", "EdgeHistory", pb.AgentEdgeHistoryRequest(
        src_step_id=s1, dst_step_id=s2, edge_type="Triggers"))
    check("history", history and [(e.src, e.dst, e.valid_from, e.valid_to) for e in history.edges],
          [(s1, s2, 1000, 2000)])
    walk = agents.ok("traverse", "Traverse", pb.AgentTraverseRequest(start_step_id=s1, direction="forward",
                                                                      max_depth=3))
    check("traverse", walk and (len(walk.step_jsons), [e.peer_step_id for e in walk.edges]), (2, [s2]))
    check("traverse word", agents.status("Traverse", pb.AgentTraverseRequest(start_step_id=s1, direction="up")),
          ("INVALID_ARGUMENT", "unknown direction: up"))
    return s1, s2


def similar_chain_checks(agents, node1, node2, s1, s2):
    """Each node holds one step's embedding; the search merges both and expands on node 1."""
    config = pb.VectorIndexConfig(dim=2)
    for node in (node1, node2):
        node.CreateVectorIndex(pb.CreateVectorIndexRequest(index_name="_agent_embeddings", config=config),
                               timeout=TIMEOUT)
    node2.VectorPut(pb.VectorPutRequest(index_name="_agent_embeddings", vector_id=s1, vector=[0.0, 0.0]),
                    timeout=TIMEOUT)
    node1.VectorPut(pb.VectorPutRequest(index_name="_agent_embeddings", vector_id=s2, vector=[1.0, 1.0]),
                    timeout=TIMEOUT)
    found = agents.ok("similar chains", "FindSimilarChains",
                      pb.AgentFindSimilarChainsRequest(query_embedding=[0.9, 0.9], k=2, chain_depth=3))
    shape = found and [(b"Think" in c.anchor_step_json, len(c.step_jsons), len(c.edges)) for c in found.chains]
    # s2 (a Think step) is nearer; its backward chain reaches s1; s1 has no cause. The node lists
    # the outgoing edges of the steps it reached: s1's edge to s2 in both chains.
    check("similar chains", shape, [(True, 2, 1), (False, 1, 1)])
    check("similar chains order", found and found.chains[0].distance < found.chains[1].distance, True)
    one = agents.ok("similar chains k=1", "FindSimilarChains",
                    pb.AgentFindSimilarChainsRequest(query_embedding=[0.0, 0.1], k=1, chain_depth=3))
    check("similar chains k=1", one and [b"Observe" in c.anchor_step_json for c in one.chains], [True])


def cas_counter(agents):
    """The node's compare-and-set counter, read through a compare that cannot succeed."""
    probe = agents.ok("cas probe", "CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=b"cas/probe",
                                                                    expected_seq=2 ** 63, new_value=b"x"))
    return probe.actual_seq if probe else 0


def cas_write(agents, key, value):
    """A compare-and-set write with the current counter (one writer at a time)."""
    answer = agents.ok("cas write", "CasPut", pb.AgentCasPutRequest(
        cf=USER_CF, key=key, expected_seq=cas_counter(agents), new_value=value))
    check(f"cas write {key!r}", answer and answer.success, True)


def cas_checks(agents, clients=6, versions=8):
    """Concurrent compare-and-set: one winner per version of the node's counter."""
    base = cas_counter(agents)
    barrier = threading.Barrier(clients)
    outcomes = [[None] * versions for _ in range(clients)]

    def contend(who):
        for version in range(versions):
            barrier.wait(TIMEOUT)
            answer = agents.ok("cas", "CasPut", pb.AgentCasPutRequest(
                cf=USER_CF, key=b"cas/counter", expected_seq=base + version, new_value=f"{who}:{version}".encode()))
            outcomes[who][version] = answer and (answer.success, answer.new_seq, answer.actual_seq)

    threads = [threading.Thread(target=contend, args=(who,)) for who in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT * versions)
    last_winner = None
    for version in range(versions):
        results = [outcomes[who][version] for who in range(clients)]
        winners = [who for who in range(clients) if results[who] == (True, base + version + 1, 0)]
        losers = [who for who in range(clients) if results[who] == (False, 0, base + version + 1)]
        check(f"cas version {version} winners", len(winners), 1)
        check(f"cas version {version} losers", len(losers), clients - 1)
        last_winner = winners[0] if winners else None
    got = agents.ok("cas value", "BranchGet", pb.AgentBranchGetRequest(branch_id=0, cf=USER_CF, key=b"cas/counter"))
    check("cas value", got and got.value, f"{last_winner}:{versions - 1}".encode())


def watch_checks(agents):
    """A watch sees every write under its prefix, in order, and nothing else."""
    stream = agents.stub.WatchPrefix(pb.AgentWatchPrefixRequest(agent_id="watcher", cf=USER_CF, prefix=b"w/"),
                                     timeout=TIMEOUT, metadata=agents.metadata)
    seen = []
    ready = threading.Event()
    writes = 40

    def read():
        stream.initial_metadata()  # the headers come once the node's subscription is in place
        ready.set()
        try:
            for event in stream:
                seen.append((event.op, event.cf, event.key, event.seq, event.value))
                if len(seen) == writes + 1:
                    return
        except grpc.RpcError as error:
            failures.append(f"watch ended: {error.code().name} {error.details()}")

    reader = threading.Thread(target=read)
    reader.start()
    check("watch ready", ready.wait(TIMEOUT), True)
    for i in range(writes):
        cas_write(agents, f"w/{i:02}".encode(), b"v")
        cas_write(agents, f"x/{i:02}".encode(), b"v")
    branch = agents.ok("fork", "Fork", pb.AgentForkRequest(label="watched")).branch_id
    agents.ok("branch put", "BranchPut", pb.AgentBranchPutRequest(branch_id=branch, cf=USER_CF, key=b"w/merged",
                                                                  value=b"m"))
    agents.ok("merge", "MergeBranch", pb.AgentMergeBranchRequest(branch_id=branch))
    reader.join(TIMEOUT)
    stream.cancel()
    want = [("put", USER_CF, f"w/{i:02}".encode(), 0, b"") for i in range(writes)]
    want.append(("put", USER_CF, b"w/merged", 0, b""))
    check("watch", seen, want)


def main():
    gateway_port, node1_port, node2_port, token = sys.argv[2:6]
    try:
        run(gateway_port, node1_port, node2_port, token)
    finally:
        for failure in failures:
            print(failure)
    sys.exit(1 if failures else 0)


def run(gateway_port, node1_port, node2_port, token):
    with grpc.insecure_channel(f"127.0.0.1:{gateway_port}") as gateway, \
            grpc.insecure_channel(f"127.0.0.1:{node1_port}") as n1, \
            grpc.insecure_channel(f"127.0.0.1:{node2_port}") as n2:
        agents_stub = pb_grpc.AgentStateServiceStub(gateway)
        token_checks(agents_stub, pb_grpc.ZududOrStub(gateway), token)
        agents = Authorized(agents_stub, token)
        # The gateway learns of the nodes through its catalogue subscription.
        until(lambda: status(agents_stub.ListBranches, pb.AgentListBranchesRequest(), agents.metadata) == OK)
        branch_checks(agents, pb_grpc.ZududOrStub(n1), pb_grpc.ZududOrStub(n2))
        s1, s2 = step_checks(agents)
        similar_chain_checks(agents, pb_grpc.ZududOrStub(n1), pb_grpc.ZududOrStub(n2), s1, s2)
        cas_checks(agents)
        watch_checks(agents)


if __name__ == "__main__":
    main()
