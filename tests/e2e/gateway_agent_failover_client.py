"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) of a gateway's
agent-state service in front of three storage nodes that hold the agent group, one phase of a
failover test per run.

Usage:
  gateway_agent_failover_client.py STUBS GATEWAY_PORT STATE PHASE [NODE_PORT...]
STATE is a JSON file that carries what the gateway acknowledged from one phase to the next.
Phases:
  write    agent writes through the gateway (forks, a branch put, a merge, compare-and-set,
           steps, edges); records each acknowledged one in STATE.
  leader   prints the 0-based index, among the NODE_PORTs, of the node whose member leads the
           agent group: a member that does not lead refuses a write before it looks at it
           ("not leader, hint: ..."), the leader refuses the probe for its empty step type.
  check    reads every acknowledged write back through the gateway, then writes more (a step
           after the others, an edge, a fork, a compare-and-set at the recorded version) and
           records them.
  direct   reads every recorded write (but the compare-and-set version, which only the leader
           tells) from the member at NODE_PORT (a restarted one catching up), which answers
           reads behind the group's read barrier.
Prints one line per failed check and exits 1 when there is one.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

USER_CF = 1
from stock_client import PATIENCE as TIMEOUT, call, check, failures, until  # noqa: E402



class Agents:
    """Calls through one stub, by the gateway's method names or the node's Agent{Method} ones."""

    def __init__(self, stub, node):
        self.stub = stub
        self.node = node

    def _method(self, name):
        if self.node:
            name = "AgentLocalTraverse" if name == "Traverse" else "Agent" + name
        return getattr(self.stub, name)

    def ok(self, name, method, request):
        code, answer = call(self._method(method), request)
        if code != "OK":
            failures.append(f"{name}: {code} {answer}")
            return None
        return answer

    def settled(self, method, request):
        """The answer once the group answers at all: while it elects a leader (or a restarted
        member has not yet heard from it) calls fail with UNAVAILABLE, and only reads are sent
        through here, so asking again is safe."""
        answer = [None]

        def attempt():
            code, got = call(self._method(method), request)
            answer[0] = (code, got)
            return code == "OK"

        until(attempt)
        code, got = answer[0]
        if code != "OK":
            failures.append(f"{method}: {code} {got}")
            return None
        return got


def cas_version(agents, settle=False):
    """The compare-and-set version, read through a compare that cannot succeed."""
    request = pb.AgentCasPutRequest(cf=USER_CF, key=b"cas/probe", expected_seq=2 ** 63, new_value=b"x")
    probe = agents.settled("CasPut", request) if settle else agents.ok("cas probe", "CasPut", request)
    return probe.actual_seq if probe else None


def write_phase(agents, state):
    until(lambda: call(agents.stub.ListBranches, pb.AgentListBranchesRequest())[0] == "OK")
    steps = []
    for kind, content in (("Observe", b"saw"), ("Think", b"mused"), ("Act", b"did")):
        added = agents.ok("add step", "AddStep", pb.AgentAddStepRequest(agent_id="a", step_type=kind, content=content))
        if added:
            steps.append([added.step_id, kind, content.decode()])
    edges = []
    for src, dst in zip(steps, steps[1:]):
        request = pb.AgentAddEdgeRequest(src_step_id=src[0], dst_step_id=dst[0], edge_type="Triggers",
                                         valid_from=1000, props=b"p")
        if agents.ok("add edge", "AddEdge", request):
            edges.append([src[0], dst[0]])
    merged = agents.ok("fork", "Fork", pb.AgentForkRequest(label="merged"))
    kept = agents.ok("fork", "Fork", pb.AgentForkRequest(label="kept"))
    if not merged or not kept:
        sys.exit("no branches")
    agents.ok("branch put", "BranchPut", pb.AgentBranchPutRequest(branch_id=merged.branch_id, cf=USER_CF,
                                                                   key=b"m/merged", value=b"into main"))
    agents.ok("merge", "MergeBranch", pb.AgentMergeBranchRequest(branch_id=merged.branch_id))
    agents.ok("branch put", "BranchPut", pb.AgentBranchPutRequest(branch_id=kept.branch_id, cf=USER_CF,
                                                                   key=b"m/kept", value=b"on the branch"))
    version = cas_version(agents)
    swapped = agents.ok("cas", "CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=b"cas/key", expected_seq=version,
                                                              new_value=b"first"))
    check("cas", swapped and swapped.success, True)
    state.update(steps=steps, edges=edges, branches={"merged": [merged.branch_id, "Merged"],
                                                     "kept": [kept.branch_id, "Active"]},
                 cas=[swapped.new_seq if swapped else 0, "first"])


def read_checks(agents, state):
    """Every recorded write, read through `agents` (each read waits for the group to answer)."""
    for step_id, kind, content in state["steps"]:
        step = agents.settled("GetStep", pb.AgentGetStepRequest(step_id=step_id))
        check(f"step {step_id}", step and step.found and json.loads(step.step_json)["step_type"], kind)
        got = agents.settled("GetContent", pb.AgentGetContentRequest(step_id=step_id))
        check(f"content {step_id}", got and (got.found, got.content), (True, content.encode()))
    for src, dst in state["edges"]:
        got = agents.settled("GetEdges", pb.AgentGetEdgesRequest(step_id=src, direction="forward"))
        check(f"edges of {src}", got and [(e.peer_step_id, e.edge_type) for e in got.edges], [(dst, "Triggers")])
    listed = agents.settled("ListBranches", pb.AgentListBranchesRequest())
    want = sorted((branch_id, status, label) for label, (branch_id, status) in state["branches"].items())
    check("branches", listed and sorted((b.id, b.status, b.label) for b in listed.branches), want)
    main = agents.settled("BranchGet", pb.AgentBranchGetRequest(branch_id=0, cf=USER_CF, key=b"m/merged"))
    check("merged into main", main and (main.found, main.value), (True, b"into main"))
    kept_id = state["branches"]["kept"][0]
    kept = agents.settled("BranchGet", pb.AgentBranchGetRequest(branch_id=kept_id, cf=USER_CF, key=b"m/kept"))
    check("branch data", kept and (kept.found, kept.value), (True, b"on the branch"))
    version, value = state["cas"]
    got = agents.settled("BranchGet", pb.AgentBranchGetRequest(branch_id=0, cf=USER_CF, key=b"cas/key"))
    check("cas value", got and got.value, value.encode())
    if not agents.node:  # the probe is a write: only the leader answers it
        check("cas version", cas_version(agents, settle=True), version)


def after_failover_phase(agents, state):
    read_checks(agents, state)
    last = max(step[0] for step in state["steps"])
    # The first write may meet the group still electing; the gateway retries refusals only.
    added = None
    for _ in range(3):
        code, added = call(agents.stub.AddStep, pb.AgentAddStepRequest(agent_id="a", step_type="Result",
                                                                       content=b"after"))
        if code == "OK":
            break
    if code != "OK":
        failures.append(f"add step after failover: {code} {added}")
        return
    check("a new step id follows the old ones", added.step_id > last, True)
    state["steps"].append([added.step_id, "Result", "after"])
    if agents.ok("add edge", "AddEdge", pb.AgentAddEdgeRequest(src_step_id=last, dst_step_id=added.step_id,
                                                               edge_type="Triggers", valid_from=1000)):
        state["edges"].append([last, added.step_id])
    label = f"after step {added.step_id}"
    forked = agents.ok("fork", "Fork", pb.AgentForkRequest(label=label))
    if forked:
        state["branches"][label] = [forked.branch_id, "Active"]
    version, _ = state["cas"]
    swapped = agents.ok("cas", "CasPut", pb.AgentCasPutRequest(cf=USER_CF, key=b"cas/key", expected_seq=version,
                                                              new_value=b"second"))
    check("cas at the recorded version", swapped and (swapped.success, swapped.new_seq), (True, version + 1))
    if swapped and swapped.success:
        state["cas"] = [swapped.new_seq, "second"]


def leader_phase(node_ports):
    for index, port in enumerate(node_ports):
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            code, details = call(pb_grpc.ZududOrStub(channel).AgentAddStep, pb.AgentAddStepRequest())
        if code == "INVALID_ARGUMENT":
            print(index)
            return True
    return False


def main():
    gateway_port, state_file, phase = sys.argv[2:5]
    node_ports = sys.argv[5:]
    try:
        with open(state_file) as f:
            state = json.load(f)
    except FileNotFoundError:
        state = {}
    try:
        if phase == "leader":
            if not until(lambda: leader_phase(node_ports)):
                failures.append("no member leads the agent group")
            return
        if phase == "direct":
            with grpc.insecure_channel(f"127.0.0.1:{node_ports[0]}") as channel:
                read_checks(Agents(pb_grpc.ZududOrStub(channel), node=True), state)
            return
        with grpc.insecure_channel(f"127.0.0.1:{gateway_port}") as channel:
            agents = Agents(pb_grpc.AgentStateServiceStub(channel), node=False)
            if phase == "write":
                write_phase(agents, state)
            else:
                after_failover_phase(agents, state)
        with open(state_file, "w") as f:
            json.dump(state, f)
    finally:
        for failure in failures:
            print(failure)
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
