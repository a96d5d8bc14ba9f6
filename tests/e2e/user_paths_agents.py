"""Agent state through the gateway's agent-state service, which hands every call to the
storage node that leads the replicated agent group: branches forked from the main data and
from each other, written, read through to their parents, merged and discarded;
compare-and-set writes; causal steps and their edges, expired, traversed and searched by
embedding; prefix watches. The data-plane service's agent methods are refused at the gateway
and served by the leading node itself. Later phases read every branch, value, step and edge
back and work on.
"""
import json
import threading

import grpc

import zududor_pb2 as pb
from user_paths_common import OK, PATIENCE, call, status, until, view, written

USER_CF = 1
REFUSED = {  # the data-plane agent methods at the gateway
    "AgentFork": "agent_fork: use AgentStateService",
    "AgentAddStep": "agent_add_step not yet implemented",
    "AgentGetStep": "agent_get_step not yet implemented",
    "AgentGetContent": "agent_get_content not yet implemented",
    "AgentAddEdge": "agent_add_edge not yet implemented",
    "AgentGetEdges": "agent_get_edges not yet implemented",
    "AgentExpireEdge": "agent_expire_edge: use AgentStateService",
    "AgentEdgeHistory": "agent_edge_history: use AgentStateService",
    "AgentLocalTraverse": "agent_local_traverse not yet implemented",
    "AgentCasPut": "agent_cas_put not yet implemented",
    "AgentBranchGet": "agent_branch_get: use AgentStateService",
    "AgentBranchPut": "agent_branch_put: use AgentStateService",
    "AgentListBranches": "agent_list_branches: use AgentStateService",
    "AgentMergeBranch": "agent_merge_branch: use AgentStateService",
    "AgentDiscardBranch": "agent_discard_branch: use AgentStateService",
}


class Agents:
    """AgentStateService calls with the admin's token."""

    def __init__(self, r):
        self.r = r

    def __call__(self, method, request):
        return self.r.grpc(getattr(self.r.agents, method), request)

    def branch_get(self, branch, key):
        return view(self("BranchGet", pb.AgentBranchGetRequest(branch_id=branch, cf=USER_CF, key=key.encode())),
                    lambda a: (a.found, a.value))

    def branch_put(self, branch, key, value):
        return status(self("BranchPut", pb.AgentBranchPutRequest(branch_id=branch, cf=USER_CF, key=key.encode(),
                                                                  value=value.encode())))

    def fork(self, label, parent=0):
        return view(self("Fork", pb.AgentForkRequest(label=label, parent_branch_id=parent)), lambda a: a.branch_id)

    def branches(self):
        return view(self("ListBranches", pb.AgentListBranchesRequest()),
                    lambda a: {b.id: (b.parent_id, b.status, b.label) for b in a.branches})

    def counter(self):
        """The compare-and-set counter, read through a compare that cannot succeed."""
        return view(self("CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=b"cas/probe", expected_seq=2 ** 63,
                                                          new_value=b"x")), lambda a: a.actual_seq)

    def cas(self, key, value):
        """A compare-and-set write with the current counter: (success, new counter)."""
        seq = self.counter()
        return view(self("CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=key.encode(), expected_seq=seq,
                                                          new_value=value.encode())), lambda a: (a.success, a.new_seq))

    def step(self, step_id):
        answer = view(self("GetStep", pb.AgentGetStepRequest(step_id=step_id)),
                      lambda a: json.loads(a.step_json) if a.found else None)
        return answer if not isinstance(answer, dict) else (answer["id"], answer["agent_id"], answer["step_type"])


def branches(r, a):
    p = r.phase
    key, main_key, child_key = f"ag/{p}/k", f"ag/{p}/main", f"ag/{p}/child"
    ids = {}

    def fork(name, label, parent=0):
        ids[name] = a.fork(label, parent)
        return isinstance(ids[name], int) and ids[name] > 0

    done = r.walk("branches", [
        ("write the main data", lambda: a.cas(main_key, "from-main")[0], True),
        ("fork", lambda: [fork("one", f"one-{p}"), fork("two", f"two-{p}")], [True, True]),
        ("fork a branch of a branch", lambda: fork("child", f"child-{p}", ids["one"]), True),
        ("write on a branch", lambda: a.branch_put(ids["one"], key, "branch"), OK),
        ("read it on the branch", lambda: a.branch_get(ids["one"], key), (True, b"branch")),
        ("read the main data through the branch", lambda: a.branch_get(ids["one"], main_key), (True, b"from-main")),
        ("the main data does not see it", lambda: a.branch_get(0, key), (False, b"")),
        ("write on the child", lambda: a.branch_put(ids["child"], child_key, "c"), OK),
        ("the child reads its parent", lambda: a.branch_get(ids["child"], key), (True, b"branch")),
        ("merge", lambda: written(lambda: status(a("MergeBranch", pb.AgentMergeBranchRequest(branch_id=ids["one"]))),
                                  lambda: status_of(a, ids["one"]) == "Merged"), OK),
        ("the main data sees the merge", lambda: a.branch_get(0, key), (True, b"branch")),
        ("discard", lambda: status(a("DiscardBranch", pb.AgentDiscardBranchRequest(branch_id=ids["two"]))), OK),
        ("discard it again", lambda: status(a("DiscardBranch", pb.AgentDiscardBranchRequest(
            branch_id=ids["two"])))[0], "INTERNAL"),
        ("list", lambda: listing(a.branches(), ids, p), "as made"),
    ])
    if done:
        r.state.setdefault("branches", {})[p] = ids


def status_of(a, branch):
    """The branch's status as the gateway lists it (None while the list cannot be read)."""
    listed = a.branches()
    return listed[branch][1] if isinstance(listed, dict) and branch in listed else None


def listing(listed, ids, p):
    """"as made" when `listed` shows the branches of phase `p` as its walk left them."""
    if not isinstance(listed, dict):
        return listed
    got = {i: v for i, v in listed.items() if i in ids.values()}
    want = {ids["one"]: (0, "Merged", f"one-{p}"), ids["two"]: (0, "Discarded", f"two-{p}"),
            ids["child"]: (ids["one"], "Active", f"child-{p}")}
    return "as made" if got == want else got


def branches_read_back(r, a):
    # Node 1 serves agent state again once it has opened it after its restart.
    listed = until(lambda: isinstance(a.branches(), dict) and a.branches())
    for p, ids in sorted(r.state.get("branches", {}).items()):
        if p == r.phase:
            continue
        r.table([
            (f"branches of phase {p} listed", listing(listed, ids, p), "as made"),
            (f"the merge of phase {p} in the main data", a.branch_get(0, f"ag/{p}/k"), (True, b"branch")),
            (f"the child of phase {p} reads its own write", a.branch_get(ids["child"], f"ag/{p}/child"), (True, b"c")),
            (f"the child of phase {p} reads its parent", a.branch_get(ids["child"], f"ag/{p}/k"), (True, b"branch")),
        ])


def steps(r, a):
    p = r.phase
    ids = {}

    def add(name, kind, content):
        ids[name] = view(a("AddStep", pb.AgentAddStepRequest(agent_id=f"agent-{p}", step_type=kind,
                                                             content=content.encode())), lambda x: x.step_id)
        return isinstance(ids[name], int)

    def edges(step, direction, **query):
        return view(a("GetEdges", pb.AgentGetEdgesRequest(step_id=ids[step], direction=direction, **query)),
                    lambda x: [(e.peer_step_id, e.edge_type, e.props) for e in x.edges])

    done = r.walk("steps", [
        ("add steps", lambda: [add("s1", "Observe", "saw"), add("s2", "Think", "mused"), add("s3", "Act", "did")],
         [True] * 3),
        ("steps are numbered afresh", lambda: min(ids.values()) > r.state.get("last_step", 0), True),
        ("add edges", lambda: [status(a("AddEdge", pb.AgentAddEdgeRequest(
            src_step_id=ids["s1"], dst_step_id=ids["s2"], edge_type="Triggers", valid_from=1000, props=b"p"))),
            status(a("AddEdge", pb.AgentAddEdgeRequest(src_step_id=ids["s2"], dst_step_id=ids["s3"],
                                                       edge_type="Informs", valid_from=1500)))], [OK, OK]),
        ("get a step", lambda: a.step(ids["s1"]), lambda: (ids["s1"], f"agent-{p}", "Observe")),
        ("get a step's content", lambda: view(a("GetContent", pb.AgentGetContentRequest(step_id=ids["s2"])),
                                              lambda x: (x.found, x.content)), (True, b"mused")),
        ("edges forward", lambda: edges("s1", "forward"), lambda: [(ids["s2"], "Triggers", b"p")]),
        ("edges backward", lambda: edges("s3", "backward"), lambda: [(ids["s2"], "Informs", b"")]),
        ("expire an edge", lambda: status(a("ExpireEdge", pb.AgentExpireEdgeRequest(
            src_step_id=ids["s1"], dst_step_id=ids["s2"], edge_type="Triggers", expire_at=2000))), OK),
        ("edges at a time after the expiry", lambda: edges("s1", "forward", at_timestamp=2500), []),
        ("edges at a time before it", lambda: edges("s1", "forward", at_timestamp=1200),
         lambda: [(ids["s2"], "Triggers", b"p")]),
    ])
    if done:
        r.state.setdefault("steps", {})[p] = ids
        r.state["last_step"] = max(ids.values())
        steps_read(r, a, p, ids, "")


def steps_read(r, a, p, ids, label):
    """What a phase's steps read back as."""
    walk = view(a("Traverse", pb.AgentTraverseRequest(start_step_id=ids["s1"], direction="forward", max_depth=3)),
                lambda x: sorted(json.loads(s)["id"] for s in x.step_jsons))
    r.table([
        (f"{label}steps of phase {p}", [a.step(ids[s]) for s in ("s1", "s2", "s3")],
         [(ids[s], f"agent-{p}", kind) for s, kind in (("s1", "Observe"), ("s2", "Think"), ("s3", "Act"))]),
        (f"{label}edge history of phase {p}", view(a("EdgeHistory", pb.AgentEdgeHistoryRequest(
            src_step_id=ids["s1"], dst_step_id=ids["s2"], edge_type="Triggers")),
            lambda x: [(e.src, e.dst, e.valid_from, e.valid_to, e.props) for e in x.edges]),
         [(ids["s1"], ids["s2"], 1000, 2000, b"p")]),
        (f"{label}traverse of phase {p}", walk, sorted(ids.values())),
    ])


def steps_read_back(r, a):
    for p, ids in sorted(r.state.get("steps", {}).items()):
        if p != r.phase:
            steps_read(r, a, p, ids, "after the restart: ")


def similar_chains(r, a):
    """Step embeddings live in the vector index _agent_embeddings, under the step ids."""
    ids = r.state.get("steps", {}).get(r.phase)
    if ids is None:
        return
    if r.phase == "fresh":
        r.check("create the embedding index", status(r.grpc(r.gateway.CreateVectorIndex, pb.CreateVectorIndexRequest(
            index_name="_agent_embeddings", config=pb.VectorIndexConfig(dim=2)))), OK)
    offset = {"fresh": 0.0, "node-restarted": 100.0, "cluster-restarted": 200.0}[r.phase]
    for step, place in (("s1", 0.0), ("s3", 5.0)):
        r.check(f"embed step {step}", status(r.grpc(r.gateway.VectorPut, pb.VectorPutRequest(
            index_name="_agent_embeddings", vector_id=ids[step], vector=[offset + place, offset + place]))), OK)
    found = view(a("FindSimilarChains", pb.AgentFindSimilarChainsRequest(
        query_embedding=[offset + 4.0, offset + 4.0], k=2, chain_depth=3)),
        lambda x: [(json.loads(c.anchor_step_json)["id"], sorted(json.loads(s)["id"] for s in c.step_jsons))
                   for c in x.chains])
    r.check("similar chains, nearest first, with the steps that led to each",
            found, [(ids["s3"], sorted(ids.values())), (ids["s1"], [ids["s1"]])])


def cas(r, a):
    before = a.counter()
    key = f"cas/{r.phase}"
    first = a.cas(key, "1")
    stale = view(a("CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=key.encode(), expected_seq=before,
                                                   new_value=b"2")), lambda x: (x.success, x.new_seq, x.actual_seq))
    r.table([
        ("the counter never goes back", isinstance(before, int) and before >= r.state.get("cas", 0), True),
        ("compare-and-set with the counter", first, (True, before + 1 if isinstance(before, int) else before)),
        ("compare-and-set with a stale counter", stale, (False, 0, before + 1 if isinstance(before, int) else before)),
        ("the value is the first write's", a.branch_get(0, key), (True, b"1")),
    ])
    if isinstance(before, int):
        r.state["cas"] = before + 1


def watch(r, a):
    """A watch on a prefix sees every write under it, in order, and nothing else."""
    p = r.phase
    stream = r.agents.WatchPrefix(pb.AgentWatchPrefixRequest(agent_id="watcher", cf=USER_CF,
                                                             prefix=f"w/{p}/".encode()),
                                  timeout=PATIENCE, metadata=r.auth)
    seen, ready = [], threading.Event()
    want = [("put", USER_CF, f"w/{p}/{i}".encode()) for i in (1, 2)] + [("put", USER_CF, f"w/{p}/merged".encode())]

    def read():
        try:
            stream.initial_metadata()  # the headers come once the node's subscription is in place
            ready.set()
            for event in stream:
                seen.append((event.op, event.cf, event.key))
                if len(seen) == len(want):
                    return
        except Exception as error:  # grpc.RpcError: cancelled or failed
            seen.append(f"the watch ended: {error}")
        finally:
            ready.set()

    reader = threading.Thread(target=read)
    reader.start()
    r.check("watch opens", ready.wait(PATIENCE), True)
    a.cas(f"w/{p}/1", "v")
    a.cas(f"x/{p}/1", "v")
    a.cas(f"w/{p}/2", "v")
    branch = a.fork(f"watched-{p}")
    a.branch_put(branch, f"w/{p}/merged", "m")
    status(a("MergeBranch", pb.AgentMergeBranchRequest(branch_id=branch)))
    reader.join(PATIENCE)
    stream.cancel()
    r.check("watch", seen, want)


def refusals(r, a):
    unknown = 999999
    missing = f'InvalidArgument("branch {unknown} not found")'
    r.table([
        ("Fork from an unknown branch", status(a("Fork", pb.AgentForkRequest(parent_branch_id=unknown))),
         ("INTERNAL", f'InvalidArgument("parent branch {unknown} not found")')),
        ("BranchPut on an unknown branch", a.branch_put(unknown, "k", "v"), ("INTERNAL", missing)),
        ("BranchGet on an unknown branch", a.branch_get(unknown, "k"), ("INTERNAL", missing)),
        ("MergeBranch of an unknown branch", status(a("MergeBranch", pb.AgentMergeBranchRequest(branch_id=unknown))),
         ("INTERNAL", missing)),
        ("DiscardBranch of an unknown branch", status(a("DiscardBranch", pb.AgentDiscardBranchRequest(
            branch_id=unknown))), ("INTERNAL", missing)),
        ("BranchPut of a reserved key", a.branch_put(a.fork("reserved"), "_branch/x", "v"),
         ("INVALID_ARGUMENT", 'key "_branch/x" is under the reserved prefix "_branch/"')),
        ("AddStep of an unknown kind", status(a("AddStep", pb.AgentAddStepRequest(agent_id="a", step_type="Bogus"))),
         ("INVALID_ARGUMENT", "unknown step_type: Bogus")),
        ("AddEdge of an unknown kind", status(a("AddEdge", pb.AgentAddEdgeRequest(src_step_id=1, dst_step_id=2,
                                                                                 edge_type="Bogus"))),
         ("INVALID_ARGUMENT", "unknown edge_type: Bogus")),
        ("EdgeHistory of an unknown kind", status(a("EdgeHistory", pb.AgentEdgeHistoryRequest(
            src_step_id=1, dst_step_id=2, edge_type="Bogus"))), ("INVALID_ARGUMENT", "unknown edge_type: Bogus")),
        ("ExpireEdge of an unknown kind", status(a("ExpireEdge", pb.AgentExpireEdgeRequest(
            src_step_id=1, dst_step_id=2, edge_type="Bogus", expire_at=1)))[0], "INVALID_ARGUMENT"),
        ("GetEdges in an unknown direction", status(a("GetEdges", pb.AgentGetEdgesRequest(step_id=1,
                                                                                         direction="sideways"))),
         ("INVALID_ARGUMENT", "direction must be 'forward' or 'backward'")),
        ("Traverse in an unknown direction", status(a("Traverse", pb.AgentTraverseRequest(start_step_id=1,
                                                                                         direction="up"))),
         ("INVALID_ARGUMENT", "unknown direction: up")),
        ("GetStep of an unknown step", view(a("GetStep", pb.AgentGetStepRequest(step_id=unknown)), lambda x: x.found),
         False),
        ("GetContent of an unknown step", view(a("GetContent", pb.AgentGetContentRequest(step_id=unknown)),
                                               lambda x: x.found), False),
        ("CasPut in an unknown family", status(a("CasPut", pb.AgentCasPutRequest(
            cf=4242, key=b"k", expected_seq=a.counter(), new_value=b"v")))[0], "INTERNAL"),
        # A branch write the main data could never take is refused when it is made, not when
        # the branch is merged.
        ("BranchPut in an unknown family", status(a("BranchPut", pb.AgentBranchPutRequest(
            branch_id=a.fork("unknown-family"), cf=4242, key=b"k", value=b"v")))[0] != "OK", True),
    ])


def agent_leader(r):
    """The node whose member leads the agent group: the others refuse writes with "not
    leader". The probe is a compare-and-set that cannot match, so it writes nothing."""
    probe = pb.AgentCasPutRequest(cf=USER_CF, key=b"leader-probe", expected_seq=2**63, new_value=b"")

    def leader():
        for node in r.nodes:
            try:
                node.AgentCasPut(probe, timeout=PATIENCE)
                return node
            except grpc.RpcError as error:
                if "not leader" not in (error.details() or ""):
                    raise
        return None

    return until(leader) or r.nodes[0]


def data_plane_methods(r, a):
    """The data-plane agent methods: refused at the gateway, served by the agent group's
    leading node itself."""
    r.table([(f"{method} at the gateway", status(r.grpc(getattr(r.gateway, method), getattr(
        pb, method + "Request")())), ("UNIMPLEMENTED", text)) for method, text in sorted(REFUSED.items())])
    stream = r.gateway.AgentSubscribeWrites(pb.AgentSubscribeWritesRequest(cf=USER_CF), timeout=PATIENCE,
                                            metadata=r.auth)
    try:
        next(stream)
        got = "an event"
    except Exception as error:  # grpc.RpcError
        got = (error.code().name, error.details())
    r.check("AgentSubscribeWrites at the gateway", got, ("UNIMPLEMENTED", "agent_subscribe_writes not yet implemented"))

    leading = [agent_leader(r)]
    ids = r.state.get("steps", {}).get(r.phase, {})
    p = r.phase

    def on_node(method, request, project=lambda x: OK[0], took_effect=lambda: False):
        """The call on the leading node. A refusal "not leader" (the leadership moved on, and
        nothing was written) finds the new leader and calls it; a write whose outcome the
        move left unknown goes as written() sends it."""
        def send():
            answer = call(getattr(leading[0], method), request)
            if answer[0] != "OK" and "not leader" in answer[1]:
                leading[0] = agent_leader(r)
                answer = call(getattr(leading[0], method), request)
            return view(answer, project)

        return written(send, took_effect, OK[0])

    forked = {}

    def node_fork(label):
        forked[label] = on_node("AgentFork", pb.AgentForkRequest(label=label), lambda x: x.branch_id)
        return forked[label]

    def merges_edges():
        return view(a("EdgeHistory", pb.AgentEdgeHistoryRequest(src_step_id=ids["s3"], dst_step_id=ids["s1"],
                                                                 edge_type="Merges")),
                    lambda x: [(e.valid_from, e.valid_to) for e in x.edges])

    seq = a.counter()
    r.walk("the data-plane agent methods on the leading node", [
        ("AgentListBranches lists the gateway's branches", lambda: on_node(
            "AgentListBranches", pb.AgentListBranchesRequest(), lambda x: {b.id: (b.parent_id, b.status, b.label)
                                                                           for b in x.branches}), a.branches()),
        ("AgentBranchGet", lambda: on_node("AgentBranchGet", pb.AgentBranchGetRequest(
            cf=USER_CF, key=f"ag/{p}/k".encode()), lambda x: (x.found, x.value)), (True, b"branch")),
        ("AgentFork", lambda: isinstance(node_fork(f"node-{p}"), int), True),
        ("AgentBranchPut", lambda: on_node("AgentBranchPut", pb.AgentBranchPutRequest(
            branch_id=forked[f"node-{p}"], cf=USER_CF, key=f"ag/{p}/node".encode(), value=b"n")), "OK"),
        ("AgentMergeBranch", lambda: on_node("AgentMergeBranch", pb.AgentMergeBranchRequest(
            branch_id=forked[f"node-{p}"]), took_effect=lambda: status_of(a, forked[f"node-{p}"]) == "Merged"), "OK"),
        ("the merge read through the gateway", lambda: a.branch_get(0, f"ag/{p}/node"), (True, b"n")),
        ("AgentDiscardBranch", lambda: on_node("AgentDiscardBranch", pb.AgentDiscardBranchRequest(
            branch_id=node_fork(f"dropped-{p}"))), "OK"),
        ("AgentCasPut", lambda: on_node("AgentCasPut", pb.AgentCasPutRequest(
            cf=USER_CF, key=f"ag/{p}/cas".encode(), expected_seq=seq, new_value=b"c"), lambda x: x.success), True),
        ("AgentGetStep", lambda: on_node("AgentGetStep", pb.AgentGetStepRequest(step_id=ids["s1"]),
                                         lambda x: json.loads(x.step_json)["step_type"]), "Observe"),
        ("AgentGetContent", lambda: on_node("AgentGetContent", pb.AgentGetContentRequest(step_id=ids["s3"]),
                                            lambda x: x.content), b"did"),
        ("AgentGetEdges", lambda: on_node("AgentGetEdges", pb.AgentGetEdgesRequest(step_id=ids["s3"],
                                                                                 direction="backward"),
                                          lambda x: [e.peer_step_id for e in x.edges]), lambda: [ids["s2"]]),
        ("AgentEdgeHistory", lambda: on_node("AgentEdgeHistory", pb.AgentEdgeHistoryRequest(
            src_step_id=ids["s1"], dst_step_id=ids["s2"], edge_type="Triggers"),
            lambda x: [e.valid_to for e in x.edges]), [2000]),
        ("AgentLocalTraverse", lambda: on_node("AgentLocalTraverse", pb.AgentLocalTraverseRequest(
            start_step_id=ids["s1"], direction="forward", max_depth=3), lambda x: len(x.step_jsons)), 3),
        ("AgentAddStep", lambda: isinstance(on_node("AgentAddStep", pb.AgentAddStepRequest(
            agent_id="node", step_type="Result"), lambda x: x.step_id), int), True),
        ("AgentAddEdge", lambda: on_node("AgentAddEdge", pb.AgentAddEdgeRequest(
            src_step_id=ids["s3"], dst_step_id=ids["s1"], edge_type="Merges", valid_from=5000),
            took_effect=lambda: merges_edges() != []), "OK"),
        ("AgentExpireEdge", lambda: on_node("AgentExpireEdge", pb.AgentExpireEdgeRequest(
            src_step_id=ids["s3"], dst_step_id=ids["s1"], edge_type="Merges", expire_at=6000)), "OK"),
        ("the expiry read through the gateway", merges_edges, [(5000, 6000)]),
    ])
    subscription(r, a, leading[0])


def subscription(r, a, node):
    """AgentSubscribeWrites on the leading node sees a write made through the gateway."""
    key = f"sub/{r.phase}/k".encode()
    stream = node.AgentSubscribeWrites(pb.AgentSubscribeWritesRequest(cf=USER_CF, prefix=key), timeout=PATIENCE)
    seen = []

    def read():
        try:
            for event in stream:
                seen.append((event.op, event.key))
                return
        except Exception as error:  # grpc.RpcError
            seen.append(str(error))

    stream.initial_metadata()
    reader = threading.Thread(target=read)
    reader.start()
    a.cas(key.decode(), "v")
    reader.join(PATIENCE)
    stream.cancel()
    r.check("AgentSubscribeWrites on the leading node", seen, [("put", key)])


def run(r):
    a = Agents(r)
    if r.phase != "fresh":
        branches_read_back(r, a)
        steps_read_back(r, a)
    branches(r, a)
    steps(r, a)
    similar_chains(r, a)
    cas(r, a)
    watch(r, a)
    if r.phase == "fresh":
        refusals(r, a)
    data_plane_methods(r, a)
