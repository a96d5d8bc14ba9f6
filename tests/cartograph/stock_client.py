"""A stock gRPC client (python3-grpcio, messages from protoc's Python output) against a
catalogue member.

Usage: stock_client.py PORT MODULE_DIR
MODULE_DIR holds zududor_pb2.py, generated from proto/zududor.proto. Prints one line per
check; exits 0 when every call behaved, 1 otherwise.
"""
import json
import sys

import grpc


def main() -> int:
    port, module_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, module_dir)
    import zududor_pb2 as pb

    def unary(channel, method, response):
        return channel.unary_unary(f"/zududor.Cartograph/{method}",
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=response.FromString)

    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        families = unary(channel, "GetColumnFamilies", pb.GetColumnFamiliesResponse)(pb.GetColumnFamiliesRequest(), timeout=60)
        print("families:", sorted((cf.name, cf.id) for cf in families.column_families))

        propose = unary(channel, "ProposeOp", pb.ProposeMetadataOpResponse)
        try:
            propose(pb.ProposeMetadataOpRequest(op_json=b"{}"), timeout=60)
            print("empty op: accepted")
            return 1
        except grpc.RpcError as error:
            print("empty op:", error.code().name, error.details().startswith("invalid op json: "))

        op = {"RegisterNode": {"node_id": 7, "data_addr": "10.0.0.7:7379", "raft_addr": "10.0.0.7:7380"}}
        answer = propose(pb.ProposeMetadataOpRequest(op_json=json.dumps(op).encode()), timeout=60)
        print("register by proposal:", answer.success, repr(answer.error))

        register = unary(channel, "RegisterNode", pb.RegisterNodeResponse)
        answer = register(pb.RegisterNodeRequest(node=pb.NodeInfoProto(node_id=8, data_addr="a", raft_addr="b")),
                          timeout=60)
        print("register node:", answer.success)
        shards = unary(channel, "GetShards", pb.GetShardsResponse)(pb.GetShardsRequest(), timeout=60)
        print("shards:", sorted((s.id, s.cf, s.leader_node, list(s.replicas), s.status) for s in shards.shards))

        lookup = unary(channel, "GetShardForKey", pb.GetShardForKeyResponse)
        found = lookup(pb.GetShardForKeyRequest(cf="cf_user", key=b"k"), timeout=60)
        print("shard for key:", found.found, found.shard.id)

        stream = channel.unary_stream("/zududor.Cartograph/SubscribeShardEvents",
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.ShardEventProto.FromString)(
            pb.SubscribeShardEventsRequest(node_id=3), timeout=60)
        first = next(stream)
        print("first item:", len(first.catalogue) > 0, first.op_json == b"", first.position > 0)
        propose(pb.ProposeMetadataOpRequest(op_json=b'{"DeleteShard":1}'), timeout=60)
        live = next(stream)
        print("live item:", live.op_json.decode(), live.position > first.position, live.catalogue == b"")
        stream.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(main())
