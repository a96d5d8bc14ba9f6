"""Bearer tokens on the gateway's two gRPC services: every method refuses a call without a
token and one with a forged token, except the few that answer on the spot, which answer alike
with and without one; a user's token is as good as an administrator's.
"""
import zududor_pb2 as pb
from user_paths_common import UNAUTHENTICATED, call, status

# ZududOr methods that check the token, with a request each.
CHECKED = [
    ("Get", pb.GetRequest(cf=1, key=b"k")),
    ("Put", pb.PutRequest(cf=1, key=b"k", value=b"v")),
    ("Delete", pb.DeleteRequest(cf=1, key=b"k")),
    ("Merge", pb.MergeRequest(cf=1, key=b"k", value=b"v")),
    ("Scan", pb.ScanRequest(cf=1)),
    ("BatchWrite", pb.BatchWriteRequest(entries=[pb.WriteEntry(cf=1, key=b"k", value=b"v")])),
    ("DeleteByPrefix", pb.DeleteByPrefixRequest(cf=1, prefix=b"k")),
    ("VectorPut", pb.VectorPutRequest(index_name="i", vector_id=1, vector=[0.0])),
    ("VectorGet", pb.VectorGetRequest(index_name="i", vector_id=1)),
    ("VectorDelete", pb.VectorDeleteRequest(index_name="i", vector_id=1)),
    ("VectorBatchPut", pb.VectorBatchPutRequest(index_name="i")),
    ("VectorBatchDelete", pb.VectorBatchDeleteRequest(index_name="i")),
    ("VectorSearch", pb.VectorSearchRequest(index_name="i", query=[0.0], k=1)),
    ("VectorSample", pb.VectorSampleRequest(index_name="i")),
    ("VectorTrain", pb.VectorTrainRequest(index_name="i")),
    ("CreateVectorIndex", pb.CreateVectorIndexRequest(index_name="i", config=pb.VectorIndexConfig(dim=1))),
    ("DropVectorIndex", pb.DropVectorIndexRequest(index_name="i")),
    ("GraphAddNode", pb.GraphAddNodeRequest(graph_name="g", node_id=1)),
    ("GraphAddEdge", pb.GraphAddEdgeRequest(graph_name="g", src=1, dst=2)),
    ("GraphQueryEdges", pb.GraphQueryEdgesRequest(graph_name="g", node_id=1)),
    ("GraphSearch", pb.GraphSearchRequest(graph_name="g", query=[0.0], k=1)),
    ("CreateGraphIndex", pb.CreateGraphIndexRequest(name="g", dim=1)),
    # Refused for every caller (user_paths_agents.py), after the token check.
    ("AgentFork", pb.AgentForkRequest()),
    ("AgentCasPut", pb.AgentCasPutRequest()),
    ("AgentSubscribeWrites", pb.AgentSubscribeWritesRequest()),
]
# ZududOr methods answered on the spot, whoever calls.
UNCHECKED = [
    ("Ping", pb.PingRequest()),
    ("GetNodeStats", pb.GetNodeStatsRequest()),
    ("DropGraphIndex", pb.DropGraphIndexRequest(name="g")),
    ("GraphTemporalJoin", pb.GraphTemporalJoinRequest(graph_name="g")),
    ("MultiGet", pb.MultiGetRequest(keys=[pb.KeyRef(cf=1, key=b"k")])),
]
AGENT_STATE = [
    ("Fork", pb.AgentForkRequest(label="x")),
    ("MergeBranch", pb.AgentMergeBranchRequest(branch_id=1)),
    ("DiscardBranch", pb.AgentDiscardBranchRequest(branch_id=1)),
    ("ListBranches", pb.AgentListBranchesRequest()),
    ("BranchPut", pb.AgentBranchPutRequest(branch_id=1, cf=1, key=b"k", value=b"v")),
    ("BranchGet", pb.AgentBranchGetRequest(cf=1, key=b"k")),
    ("AddStep", pb.AgentAddStepRequest(agent_id="a", step_type="Observe")),
    ("AddEdge", pb.AgentAddEdgeRequest(src_step_id=1, dst_step_id=2, edge_type="Triggers")),
    ("GetStep", pb.AgentGetStepRequest(step_id=1)),
    ("GetContent", pb.AgentGetContentRequest(step_id=1)),
    ("GetEdges", pb.AgentGetEdgesRequest(step_id=1, direction="forward")),
    ("Traverse", pb.AgentTraverseRequest(start_step_id=1, direction="forward")),
    ("FindSimilarChains", pb.AgentFindSimilarChainsRequest(query_embedding=[0.0], k=1)),
    ("CasPut", pb.AgentCasPutRequest(cf=1, key=b"k")),
    ("ExpireEdge", pb.AgentExpireEdgeRequest(src_step_id=1, dst_step_id=2, edge_type="Triggers")),
    ("EdgeHistory", pb.AgentEdgeHistoryRequest(src_step_id=1, dst_step_id=2, edge_type="Triggers")),
    ("WatchPrefix", pb.AgentWatchPrefixRequest(cf=1, prefix=b"k")),
]
STREAMS = {"AgentSubscribeWrites", "WatchPrefix"}


def answer(stub, name, request, metadata):
    """The call's (code, details), "" for OK; a stream's first item or failure."""
    method = getattr(stub, name)
    if name not in STREAMS:
        return status(call(method, request, metadata=metadata))
    stream = method(request, timeout=60, metadata=metadata)
    try:
        next(stream)
        return "a stream item"
    except StopIteration:
        return "an empty stream"
    except Exception as error:  # grpc.RpcError
        return error.code().name, error.details()
    finally:
        stream.cancel()


def run(r):
    if r.phase != "fresh":
        return
    header, payload, _ = r.admin_token.split(".")
    forged = [("authorization", f"Bearer {header}.{payload}.{'A' * 43}")]
    forged_answer = ("UNAUTHENTICATED", "invalid JWT: InvalidSignature")
    rows = []
    for service, stub, methods in (("ZududOr", r.gateway, CHECKED), ("AgentStateService", r.agents, AGENT_STATE)):
        for name, request in methods:
            rows.append((f"{service}.{name} without a token", answer(stub, name, request, None), UNAUTHENTICATED))
            rows.append((f"{service}.{name} with a forged token", answer(stub, name, request, forged), forged_answer))
    for name, request in UNCHECKED:
        rows.append((f"ZududOr.{name} without a token", answer(r.gateway, name, request, None),
                     answer(r.gateway, name, request, r.auth)))
    user = [("authorization", f"Bearer {r.user_token}")]
    rows.append(("a user's token reads", status(call(r.gateway.Get, pb.GetRequest(cf=1, key=b"k"), metadata=user)),
                 ("OK", "")))
    rows.append(("a user's token lists branches",
                 status(call(r.agents.ListBranches, pb.AgentListBranchesRequest(), metadata=user)), ("OK", "")))
    r.table(rows)
