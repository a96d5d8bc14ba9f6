"""A stock gRPC client (python3-grpcio, stubs generated from proto/zududor.proto) against a
gateway in front of three storage nodes in shard mode: vector indexes of every kind created,
filled in batches, trained and searched through the gateway, recall@10 measured against
brute force.

Usage:
  gateway_vector_client.py STUBS GATEWAY_PORT fill MAIN_COUNT
  gateway_vector_client.py STUBS GATEWAY_PORT search MAIN_COUNT
"fill" creates the indexes, writes the vectors and searches; "search" (after a node restart)
only searches. Prints "recall INDEX VALUE" per index, one "FAIL ..." line per failed check,
and exits 1 when there is one.
"""
import random
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

DIM = 16
OTHER_COUNT = 2000
BATCH = 500
QUERIES = 20
MIN_RECALL = 0.9
# (index name, kind number, settings): the main kind first. Training an IVF index through
# the catalogue records up to 256 coarse centroids for it, after which the gateway places new
# vectors by the nearest one; the vectors written before stay where their ids placed them, and
# searches (which ask every node) must still find them. The nodes file vectors among all the
# centroids they are given, more than nlist, and their searches rank every list.
KINDS = [
    ("hnsw", 0, {}),
    ("pq_hnsw", 1, {}),
    ("sq_hnsw", 2, {}),
    ("ivf_pq", 3, {"nlist": 16, "nprobe": 64}),
    ("ivf_sq", 4, {"nlist": 16, "nprobe": 64}),
    ("spfresh_ivf_pq", 5, {"nlist": 16, "nprobe": 8}),
    ("spfresh_lsm_pq", 6, {"nlist": 16, "nprobe": 8}),
]
failures = []


def fail(text):
    failures.append(text)
    print("FAIL " + text, flush=True)


def call(method, request, timeout=120):
    """("OK", response) or (status code name, details)."""
    try:
        return "OK", method(request, timeout=timeout)
    except grpc.RpcError as error:
        return error.code().name, error.details()


def centres(seed):
    rng = random.Random(seed)
    return [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(32)]


def dataset(count, seed):
    """Vectors around 32 cluster centres, so that quantized kinds have structure to learn."""
    rng = random.Random(seed * 1000 + 1)
    around = centres(seed)
    return [[c + rng.gauss(0, 0.15) for c in around[rng.randrange(32)]] for _ in range(count)]


def queries(seed):
    """New vectors from the same clusters as the data."""
    rng = random.Random(seed * 1000 + 2)
    around = centres(seed)
    return [[c + rng.gauss(0, 0.15) for c in around[rng.randrange(32)]] for _ in range(QUERIES)]


def count_of(name, main_count):
    return main_count if name == "hnsw" else OTHER_COUNT


def recall_at_10(stub, name, vectors, seed):
    hits = 0
    for query in queries(seed):
        scored = sorted((sum((a - b) ** 2 for a, b in zip(v, query)), i) for i, v in enumerate(vectors))
        exact = {i for _, i in scored[:10]}
        code, answer = call(stub.VectorSearch, pb.VectorSearchRequest(index_name=name, query=query, k=10))
        if code != "OK":
            fail(f"search {name}: {code} {answer}")
            return 0.0
        hits += len(exact & {r.id for r in answer.results})
    return hits / (10 * QUERIES)


def fill(stub, name, kind, settings, vectors):
    config = pb.VectorIndexConfig(dim=DIM, index_type=kind, **settings)
    code, answer = call(stub.CreateVectorIndex, pb.CreateVectorIndexRequest(index_name=name, config=config))
    if code != "OK":
        fail(f"create {name}: {code} {answer}")
        return
    inserted = 0
    for start in range(0, len(vectors), BATCH):
        entries = [pb.VectorBatchPutEntry(vector_id=i, vector=vectors[i])
                   for i in range(start, min(start + BATCH, len(vectors)))]
        code, answer = call(stub.VectorBatchPut, pb.VectorBatchPutRequest(index_name=name, vectors=entries))
        if code != "OK":
            fail(f"batch put {name} at {start}: {code} {answer}")
            return
        inserted += answer.inserted
    if inserted != len(vectors):
        fail(f"{name}: inserted {inserted} of {len(vectors)}")
    if kind != 0:
        untrained = recall_at_10(stub, name, vectors, kind + 1)
        print(f"recall {name} untrained {untrained:.3f}", flush=True)
        if untrained < MIN_RECALL:
            fail(f"recall@10 of {name} before training is {untrained:.3f}, below {MIN_RECALL}")
        # The catalogue samples the nodes and trains the index on each of them.
        code, answer = call(stub.VectorTrain, pb.VectorTrainRequest(index_name=name), timeout=600)
        if code != "OK":
            fail(f"train {name}: {code} {answer}")
    # Single reads find what the batches wrote.
    for i in (0, len(vectors) // 2, len(vectors) - 1):
        code, answer = call(stub.VectorGet, pb.VectorGetRequest(index_name=name, vector_id=i))
        if code != "OK" or not answer.found:
            fail(f"get {name} {i}: {code} {answer}")


def point_operations(stub, name):
    """A vector written alone is read back alone and found by search; a batch delete removes it."""
    far = [5.0] * DIM
    big_id = 10_000_000
    code, answer = call(stub.VectorGet, pb.VectorGetRequest(index_name=name, vector_id=big_id))
    if code != "OK" or answer.found:
        fail(f"get {name} before the put: {code} {answer}")
    code, answer = call(stub.VectorPut, pb.VectorPutRequest(index_name=name, vector_id=big_id, vector=far))
    if code != "OK":
        fail(f"put {name}: {code} {answer}")
        return
    code, answer = call(stub.VectorGet, pb.VectorGetRequest(index_name=name, vector_id=big_id))
    if code != "OK" or list(answer.vector) != far:
        fail(f"get {name} the put vector: {code} {answer}")
    code, answer = call(stub.VectorSearch, pb.VectorSearchRequest(index_name=name, query=far, k=1))
    if code != "OK" or [r.id for r in answer.results] != [big_id]:
        fail(f"search {name} the put vector: {code} {answer}")
    code, answer = call(stub.VectorBatchDelete, pb.VectorBatchDeleteRequest(index_name=name, vector_ids=[big_id]))
    if code != "OK" or answer.deleted != 1:
        fail(f"batch delete {name} the put vector: {code} {answer}")
    code, answer = call(stub.VectorGet, pb.VectorGetRequest(index_name=name, vector_id=big_id))
    if code != "OK" or answer.found:
        fail(f"get {name} after delete: {code} {answer}")


def main():
    port, mode, main_count = sys.argv[2], sys.argv[3], int(sys.argv[4])
    channel = grpc.insecure_channel(f"127.0.0.1:{port}",
                                    options=[("grpc.max_send_message_length", -1),
                                             ("grpc.max_receive_message_length", -1)])
    stub = pb_grpc.ZududOrStub(channel)
    for name, kind, settings in KINDS:
        vectors = dataset(count_of(name, main_count), seed=kind + 1)
        if mode == "fill":
            began = time.monotonic()
            fill(stub, name, kind, settings, vectors)
            print(f"filled {name} {len(vectors)} in {time.monotonic() - began:.1f}s", flush=True)
        recall = recall_at_10(stub, name, vectors, kind + 1)
        print(f"recall {name} {recall:.3f}", flush=True)
        if recall < MIN_RECALL:
            fail(f"{mode}: recall@10 of {name} is {recall:.3f}, below {MIN_RECALL}")
    if mode == "fill":
        for name in ("hnsw", "ivf_pq"):
            point_operations(stub, name)
    sys.exit(1 if failures else 0)


main()
