"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) against the
agent-state service of a gateway that checks bearer tokens, in front of two storage nodes.

Usage:
  gateway_agent_client.py STUBS GATEWAY_PORT NODE1_PORT NODE2_PORT TOKEN
STUBS is the folder holding zududor_pb2.py and zududor_pb2_grpc.py; TOKEN is a valid bearer
token for the gateway. Node 1 has the lowest id, so it holds all agent state; the node ports are
read directly (nodes check no token) to see where the gateway sent each call.
Prints one line per failed check and exits 1 when there is one.
"""
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

USER_CF = 1
TIMEOUT = 60
failures = []
OK = ("OK", "")


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def call(method, request, metadata=None):
    """("OK", response) or (status code name, details)."""
    try:
        return "OK", method(request, timeout=TIMEOUT, metadata=metadata)
    except grpc.RpcError as error:
        return error.code().name, error.details()


def status(method, request, metadata=None):
    code, answer = call(method, request, metadata)
    return (code, "") if code == "OK" else (code, answer)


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
    forged = token[:-2] + ("AA" if not token.endswith("AA") else "BB")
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
    agents.ok("main value", "CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=b"br/main", expected_seq=0,
                                                             new_value=b"from-main"))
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
    # Every branch lives on node 1 (the lowest id), none on node 2.
    direct = node1.AgentListBranches(pb.AgentListBranchesRequest(), timeout=TIMEOUT)
    check("node 1 branches", sorted((b.id, b.status, b.label) for b in direct.branches), want)
    other = node2.AgentListBranches(pb.AgentListBranchesRequest(), timeout=TIMEOUT)
    check("node 2 branches", list(other.branches), [])


def step_checks(agents):
    s1 = agents.ok("step", "AddStep", pb.AgentAddStepRequest(agent_id="a", step_type="Observe", content=b"saw"))
    s2 = agents.ok("step", "AddStep", pb.AgentAddStepRequest(agent_id="a", step_type="Think", content=b"mused"))
    if not s1 or not s2:
        return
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
    walk = agents.ok("traverse", "Traverse", pb.AgentTraverseRequest(start_step_id=s2, direction="backward",
                                                                      max_depth=3))
    check("traverse", walk and (len(walk.step_jsons), [e.peer_step_id for e in walk.edges]), (2, [s1]))
    check("traverse word", agents.status("Traverse", pb.AgentTraverseRequest(start_step_id=s1, direction="up")),
          ("INVALID_ARGUMENT", "unknown direction: up"))
    # No node has an embeddings index: every search is NOT_FOUND, and no chain is found.
    chains = agents.ok("similar chains", "FindSimilarChains",
                       pb.AgentFindSimilarChainsRequest(query_embedding=[0.1, 0.2], k=3, chain_depth=2))
    check("similar chains", chains and list(chains.chains), [])


def cas_checks(agents, clients=6, versions=8):
    """Concurrent compare-and-set: one winner per version."""
    barrier = threading.Barrier(clients)
    outcomes = [[None] * versions for _ in range(clients)]

    def contend(who):
        for version in range(versions):
            barrier.wait(TIMEOUT)
            answer = agents.ok("cas", "CasPut", pb.AgentCasPutRequest(
                cf=USER_CF, key=b"cas/counter", expected_seq=version, new_value=f"{who}:{version}".encode()))
            outcomes[who][version] = answer and (answer.success, answer.new_seq, answer.actual_seq)

    threads = [threading.Thread(target=contend, args=(who,)) for who in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT * versions)
    last_winner = None
    for version in range(versions):
        results = [outcomes[who][version] for who in range(clients)]
        winners = [who for who in range(clients) if results[who] == (True, version + 1, 0)]
        losers = [who for who in range(clients) if results[who] == (False, 0, version + 1)]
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
        for event in stream:
            seen.append((event.op, event.cf, event.key, event.seq, event.value))
            if len(seen) == writes + 1:
                return

    reader = threading.Thread(target=read)
    reader.start()
    check("watch ready", ready.wait(TIMEOUT), True)
    for i in range(writes):
        agents.ok("watched cas", "CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=f"w/{i:02}".encode(),
                                                                 expected_seq=0, new_value=b"v"))
        agents.ok("unwatched cas", "CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=f"x/{i:02}".encode(),
                                                                   expected_seq=0, new_value=b"v"))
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
    gateway_port, node1_port, node2_port, token = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    with grpc.insecure_channel(f"127.0.0.1:{gateway_port}") as gateway, \
            grpc.insecure_channel(f"127.0.0.1:{node1_port}") as n1, \
            grpc.insecure_channel(f"127.0.0.1:{node2_port}") as n2:
        agents_stub = pb_grpc.AgentStateServiceStub(gateway)
        token_checks(agents_stub, pb_grpc.ZududOrStub(gateway), token)
        agents = Authorized(agents_stub, token)
        branch_checks(agents, pb_grpc.ZududOrStub(n1), pb_grpc.ZududOrStub(n2))
        step_checks(agents)
        cas_checks(agents)
        watch_checks(agents)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
