"""Opens one WatchPrefix call on a gateway's agent-state service and keeps it open until the
process is killed; prints "watching" once the stream has begun.

Usage:
  gateway_watch_client.py STUBS GATEWAY_PORT
"""
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import zududor_pb2 as pb  # noqa: E402
import zududor_pb2_grpc as pb_grpc  # noqa: E402

with grpc.insecure_channel(f"127.0.0.1:{sys.argv[2]}") as channel:
    stream = pb_grpc.AgentStateServiceStub(channel).WatchPrefix(
        pb.AgentWatchPrefixRequest(agent_id="gone", cf=1, prefix=b"quiet/"))
    stream.initial_metadata()  # the headers come once the node's subscription is in place
    print("watching", flush=True)
    threading.Event().wait()
