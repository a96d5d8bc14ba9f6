"""The user-path driver: every method of the gateway's data-plane (ZududOr) and agent-state
(AgentStateService) services, every REST route and the Redis command table, through stock
clients (python3-grpcio with stubs generated from proto/zududor.proto, http.client,
python3-redis), each once with an answer it checks and once with its main refusal.

Usage:
  user_paths.py STUBS PHASE FOLDER
STUBS holds zududor_pb2.py and zududor_pb2_grpc.py. PHASE is "fresh" (a new cluster),
"node-restarted" (storage node 1 was killed and started again) or "cluster-restarted" (every
program was stopped and started again): each phase reads back what the phases before it
wrote, then writes and checks more. FOLDER holds endpoints.json (the gateway's gRPC, REST and
Redis ports, the storage nodes' data-plane ports, an administrator's and a user's name and
password) and state.json, what the phases leave each other.
Prints the number of cases per area and one line per failed case; exits 1 when one failed.
"""
import sys
import traceback

sys.path.insert(0, sys.argv[1])

import user_paths_agents  # noqa: E402
import user_paths_common  # noqa: E402
import user_paths_graphs  # noqa: E402
import user_paths_kv  # noqa: E402
import user_paths_redis  # noqa: E402
import user_paths_rest  # noqa: E402
import user_paths_tokens  # noqa: E402
import user_paths_vectors  # noqa: E402

# The REST area comes first: it creates the phase's column family, which the others use.
AREAS = [
    ("rest", user_paths_rest.run),
    ("kv", user_paths_kv.run),
    ("tokens", user_paths_tokens.run),
    ("vectors", user_paths_vectors.run),
    ("graphs", user_paths_graphs.run),
    ("agents", user_paths_agents.run),
    ("redis", user_paths_redis.run),
]


def main():
    phase, folder = sys.argv[2], sys.argv[3]
    if phase not in user_paths_common.PHASES:
        sys.exit(f"unknown phase {phase}")
    r = user_paths_common.Run(folder, phase)
    for name, area in AREAS:
        r.area = name
        try:
            area(r)
        except Exception:  # one area's crash leaves the others to run
            r.failures.append(f"[{phase}] {name}: crashed:\n{traceback.format_exc()}")
        r.save()
    r.close()
    print(" ".join(f"{name}:{r.cases.get(name, 0)}" for name, _ in AREAS), "cases;", len(r.failures), "failed")
    for failure in r.failures:
        print(failure)
    return 1 if r.failures else 0


if __name__ == "__main__":
    sys.exit(main())
