"""Vector indexes of every kind through the gateway: each is created on every node, filled by a
batch and a single put, read, searched, trained where its kind learns from its data, searched
again, sampled and thinned by single and batch deletes; a further index is created and
dropped. Later phases read every kind back, write to it, and create an index of their own.
Each search asks for a stored vector and must find it among the three nearest.
"""
import random
import struct

import zududor_pb2 as pb
from user_paths_common import OK, settled, status, until, view

DIM = 8
COUNT = 150
KINDS = [  # (name, kind number, catalogue type text, settings)
    ("v_hnsw", 0, "Hnsw", {}),
    ("v_pq_hnsw", 1, "PqHnsw", {"pq_num_sub": 4}),
    ("v_sq_hnsw", 2, "SqHnsw", {}),
    ("v_ivf_pq", 3, "IvfPq", {"nlist": 8, "nprobe": 8, "pq_num_sub": 4}),
    ("v_ivf_sq", 4, "IvfSq", {"nlist": 8, "nprobe": 8}),
    ("v_spfresh_ivf_pq", 5, "SpfreshIvfPq", {"nlist": 8, "nprobe": 8, "pq_num_sub": 4}),
    ("v_spfresh_lsm_pq", 6, "SpfreshLsmPq", {"nlist": 8, "nprobe": 8, "pq_num_sub": 4}),
]
SEARCHED = list(range(1, COUNT + 1, 5))  # ids whose vectors are searched for
DELETED = [2, 3, 4]
PHASE_ID = {"fresh": 1000, "node-restarted": 2000, "cluster-restarted": 3000}


def f32(values):
    """The values as float32 holds them."""
    return list(struct.unpack(f"{len(values)}f", struct.pack(f"{len(values)}f", *values)))


def vector(seed, vector_id):
    rng = random.Random(seed * 100003 + vector_id)
    return f32([rng.uniform(-1, 1) for _ in range(DIM)])


def get(r, name, vector_id):
    return view(r.grpc(r.gateway.VectorGet, pb.VectorGetRequest(index_name=name, vector_id=vector_id)),
                lambda a: (a.found, list(a.vector)))


def missed(r, name, seed, ids):
    """The ids of `ids` that a search for their own vector does not rank among the three nearest."""
    lost = []
    for vector_id in ids:
        answer = r.grpc(r.gateway.VectorSearch, pb.VectorSearchRequest(index_name=name, query=vector(seed, vector_id),
                                                                      k=3))
        if view(answer, lambda a: vector_id not in [x.id for x in a.results]) is not False:
            lost.append(vector_id)
    return lost


def listed(r):
    code, indexes = r.rest.json("GET", "/api/v1/admin/vector-indexes", token=r.admin_token)
    return {i["index_name"]: (i["dim"], i["index_type"], sorted(i["node_ids"])) for i in indexes} if code == 200 else {}


def fill(r, name, kind, settings, seed):
    config = pb.VectorIndexConfig(dim=DIM, index_type=kind, **settings)
    entries = [pb.VectorBatchPutEntry(vector_id=i, vector=vector(seed, i)) for i in range(1, COUNT + 1)]
    extra = PHASE_ID[r.phase]
    return r.walk(f"index {name}", [
        ("create", lambda: status(r.grpc(r.gateway.CreateVectorIndex, pb.CreateVectorIndexRequest(
            index_name=name, config=config))), OK),
        ("create it again", lambda: status(r.grpc(r.gateway.CreateVectorIndex, pb.CreateVectorIndexRequest(
            index_name=name, config=config))), ("ALREADY_EXISTS", f"vector index '{name}' already exists")),
        ("batch put", lambda: view(r.grpc(r.gateway.VectorBatchPut, pb.VectorBatchPutRequest(
            index_name=name, vectors=entries)), lambda a: a.inserted), COUNT),
        ("put", lambda: status(r.grpc(r.gateway.VectorPut, pb.VectorPutRequest(
            index_name=name, vector_id=extra, vector=vector(seed, extra)))), OK),
        ("get", lambda: get(r, name, 7), (True, vector(seed, 7))),
        ("search", lambda: missed(r, name, seed, SEARCHED + [extra]), []),
        ("listed over REST", lambda: until(lambda: listed(r).get(name)), (DIM, KINDS[kind][2], [1, 2, 3])),
    ])


def train_and_thin(r, name, kind, seed):
    if kind != 0:
        r.check(f"index {name}: train", status(r.grpc(r.gateway.VectorTrain, pb.VectorTrainRequest(index_name=name),
                                                      timeout=300)), OK)
        # Vectors written before the training are still found.
        r.check(f"index {name}: search after training", missed(r, name, seed, SEARCHED + [PHASE_ID[r.phase]]), [])
    stored = {tuple(vector(seed, i)) for i in list(range(1, COUNT + 1)) + [PHASE_ID[r.phase]]}
    r.walk(f"index {name}", [
        ("sample", lambda: view(r.grpc(r.gateway.VectorSample, pb.VectorSampleRequest(index_name=name, max_samples=5)),
                                lambda a: (a.count, a.dim, all(tuple(a.vectors[i * DIM:(i + 1) * DIM]) in stored
                                                               for i in range(a.count)))), (5, DIM, True)),
        ("delete", lambda: status(r.grpc(r.gateway.VectorDelete, pb.VectorDeleteRequest(index_name=name,
                                                                                       vector_id=DELETED[0]))), OK),
        ("get the deleted vector", lambda: get(r, name, DELETED[0]), (False, [])),
        ("batch delete", lambda: view(r.grpc(r.gateway.VectorBatchDelete, pb.VectorBatchDeleteRequest(
            index_name=name, vector_ids=DELETED[1:])), lambda a: a.deleted), len(DELETED) - 1),
        ("get a batch-deleted vector", lambda: get(r, name, DELETED[-1]), (False, [])),
    ])


def read_back(r, name, seed):
    written = [PHASE_ID[p] for p in r.state.get("vector_phases", [])]
    stored = [(True, vector(seed, i)) for i in SEARCHED + written]
    r.table([
        (f"index {name}: stored vectors read back", settled(lambda: [get(r, name, i) for i in SEARCHED + written],
                                                            stored), stored),
        (f"index {name}: deleted vectors stay deleted", [get(r, name, i) for i in DELETED],
         [(False, [])] * len(DELETED)),
        (f"index {name}: stored vectors are found", missed(r, name, seed, SEARCHED + written), []),
    ])
    extra = PHASE_ID[r.phase]
    r.walk(f"index {name} after the restart", [
        ("put", lambda: status(r.grpc(r.gateway.VectorPut, pb.VectorPutRequest(
            index_name=name, vector_id=extra, vector=vector(seed, extra)))), OK),
        ("get", lambda: get(r, name, extra), (True, vector(seed, extra))),
        ("search", lambda: missed(r, name, seed, [extra]), []),
    ])


def drop(r):
    name = f"v_dropped_{r.phase}"
    r.walk("an index created and dropped", [
        ("create", lambda: status(r.grpc(r.gateway.CreateVectorIndex, pb.CreateVectorIndexRequest(
            index_name=name, config=pb.VectorIndexConfig(dim=DIM)))), OK),
        ("drop", lambda: status(r.grpc(r.gateway.DropVectorIndex, pb.DropVectorIndexRequest(index_name=name))), OK),
        ("get from it", lambda: status(r.grpc(r.gateway.VectorGet, pb.VectorGetRequest(index_name=name, vector_id=1))),
         ("INTERNAL", f"vector index '{name}' not found")),
        ("gone from the REST view", lambda: until(lambda: name not in listed(r)), True),
    ])


def refusals(r):
    gw, name = r.gateway, "nowhere"
    unknown = f"vector index '{name}' not found"
    train = status(r.grpc(gw.VectorTrain, pb.VectorTrainRequest(index_name=name)))
    hnsw = status(r.grpc(gw.VectorTrain, pb.VectorTrainRequest(index_name="v_hnsw")))
    r.table([
        ("VectorPut to an unknown index", status(r.grpc(gw.VectorPut, pb.VectorPutRequest(
            index_name=name, vector_id=1, vector=[0.0] * DIM))), ("NOT_FOUND", unknown)),
        ("VectorGet from an unknown index", status(r.grpc(gw.VectorGet, pb.VectorGetRequest(index_name=name,
                                                                                           vector_id=1))),
         ("INTERNAL", unknown)),
        ("VectorDelete from an unknown index", status(r.grpc(gw.VectorDelete, pb.VectorDeleteRequest(
            index_name=name, vector_id=1))), ("NOT_FOUND", unknown)),
        ("VectorBatchPut to an unknown index", status(r.grpc(gw.VectorBatchPut, pb.VectorBatchPutRequest(
            index_name=name, vectors=[pb.VectorBatchPutEntry(vector_id=1, vector=[0.0] * DIM)]))),
         ("NOT_FOUND", unknown)),
        ("VectorBatchDelete from an unknown index", status(r.grpc(gw.VectorBatchDelete, pb.VectorBatchDeleteRequest(
            index_name=name, vector_ids=[1]))), ("NOT_FOUND", unknown)),
        ("VectorSearch of an unknown index", status(r.grpc(gw.VectorSearch, pb.VectorSearchRequest(
            index_name=name, query=[0.0] * DIM, k=1))), ("INTERNAL", unknown)),
        ("VectorSample of an unknown index", status(r.grpc(gw.VectorSample, pb.VectorSampleRequest(index_name=name))),
         ("INTERNAL", unknown)),
        ("VectorTrain of an unknown index", (train[0], unknown in train[1]), ("INTERNAL", True)),
        ("VectorTrain of an index that does not learn", (hnsw[0], "is not quantization-enabled" in hnsw[1]),
         ("INTERNAL", True)),
        ("DropVectorIndex of an unknown index", status(r.grpc(gw.DropVectorIndex, pb.DropVectorIndexRequest(
            index_name=name))), ("NOT_FOUND", unknown)),
        ("CreateVectorIndex without a config", status(r.grpc(gw.CreateVectorIndex, pb.CreateVectorIndexRequest(
            index_name=name))), ("INVALID_ARGUMENT", "missing vector index config")),
        ("VectorPut of a vector of another dimension", status(r.grpc(gw.VectorPut, pb.VectorPutRequest(
            index_name="v_hnsw", vector_id=1, vector=[0.0] * 3))),
         ("INVALID_ARGUMENT", "vector dimension mismatch: index 'v_hnsw' has dimension 8, the vector has 3")),
    ])


def run(r):
    for name, kind, _, settings in KINDS:
        if r.phase == "fresh":
            if fill(r, name, kind, settings, kind + 1):
                train_and_thin(r, name, kind, kind + 1)
        else:
            read_back(r, name, kind + 1)
    # An index made in this phase, beside the ones the first phase made.
    fill(r, f"v_hnsw_{r.phase}", 0, {}, 99)
    drop(r)
    if r.phase == "fresh":
        refusals(r)
    r.state.setdefault("vector_phases", []).append(r.phase)
