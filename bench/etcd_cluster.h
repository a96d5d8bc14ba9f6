// A three-member etcd 3.4 cluster on loopback (Debian's etcd-server), started in a folder of
// the caller's, and etcd's KV calls spoken without etcd's generated code: requests are built as
// messages of unknown fields, answers read field by field. The benchmarks that measure etcd
// beside our own cluster share it.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/free_port.h"
#include "network/grpc_service/channel_pool.h"

namespace zududor::bench {

// A message of unknown fields only: etcd's messages without their generated code.
inline google::protobuf::Empty put_request(const std::string& key, const std::string& value) {
  google::protobuf::Empty message;
  auto* fields = message.GetReflection()->MutableUnknownFields(&message);
  fields->AddLengthDelimited(1, key);    // PutRequest.key
  fields->AddLengthDelimited(2, value);  // PutRequest.value
  return message;
}

// A RangeRequest for one key, with etcd's default linearizable read.
inline google::protobuf::Empty range_request(const std::string& key) {
  google::protobuf::Empty message;
  message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(1, key);  // RangeRequest.key
  return message;
}

inline std::optional<std::uint64_t> varint_field(const google::protobuf::UnknownFieldSet& fields, int number) {
  for (int i = 0; i < fields.field_count(); ++i) {
    if (fields.field(i).number() == number && fields.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT) {
      return fields.field(i).varint();
    }
  }
  return std::nullopt;
}

// One unary call with raw message bytes; nothing when it fails.
inline std::optional<std::string> raw_unary(network::grpc_service::ChannelPool& pool, const std::string& path,
                                     const std::string& request) {
  auto channel = pool.pick();
  if (!channel) return std::nullopt;
  grpc::GenericStub stub(*channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::Slice slice(request);
  grpc::ByteBuffer sent(&slice, 1);
  grpc::ByteBuffer received;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &sent, &received,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  if (!done.get_future().get().ok()) return std::nullopt;
  grpc::Slice joined;
  if (!received.DumpToSingleSlice(&joined).ok()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(joined.begin()), joined.size());
}

class EtcdCluster {
 public:
  explicit EtcdCluster(const std::filesystem::path& root) {
    std::string initial;
    std::vector<int> peer_ports;
    for (int i = 1; i <= 3; ++i) {
      peer_ports.push_back(zududor::test_support::free_port());
      client_ports_.push_back(zududor::test_support::free_port());
      initial += fmt::format("{}e{}=http://127.0.0.1:{}", i == 1 ? "" : ",", i, peer_ports.back());
    }
    for (int i = 1; i <= 3; ++i) {
      const std::filesystem::path dir = root / fmt::format("etcd{}", i);
      const std::string client = fmt::format("http://127.0.0.1:{}", client_ports_[i - 1]);
      const std::string peer = fmt::format("http://127.0.0.1:{}", peer_ports[i - 1]);
      std::vector<std::string> args{"etcd",
                                    "--name=" + fmt::format("e{}", i),
                                    "--data-dir=" + dir.string(),
                                    "--listen-client-urls=" + client,
                                    "--advertise-client-urls=" + client,
                                    "--listen-peer-urls=" + peer,
                                    "--initial-advertise-peer-urls=" + peer,
                                    "--initial-cluster=" + initial,
                                    "--initial-cluster-state=new",
                                    "--logger=zap",
                                    "--log-level=error"};
      const pid_t pid = ::fork();
      if (pid == 0) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execvp("etcd", argv.data());
        ::_exit(127);
      }
      pids_.push_back(pid);
      pools_.push_back(*network::grpc_service::channel_pool(client));
    }
  }
  ~EtcdCluster() {
    for (const pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

  // The client pool of the member that leads, found through Maintenance.Status.
  network::grpc_service::ChannelPool* leader() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      for (auto& pool : pools_) {
        // The answer is read field by field: the service's own codec keeps no unknown fields.
        const std::optional<std::string> answer = raw_unary(*pool, "/etcdserverpb.Maintenance/Status", "");
        if (!answer) continue;
        google::protobuf::UnknownFieldSet fields;
        if (!fields.ParseFromString(*answer)) continue;
        const auto leader = varint_field(fields, 4);
        std::optional<std::uint64_t> self;
        for (int i = 0; i < fields.field_count(); ++i) {
          if (fields.field(i).number() == 1 && fields.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
            google::protobuf::UnknownFieldSet header;
            if (header.ParseFromString(fields.field(i).length_delimited())) self = varint_field(header, 2);
          }
        }
        if (leader && self && *leader == *self && *leader != 0) return pool.get();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

 private:
  std::vector<int> client_ports_;
  std::vector<pid_t> pids_;
  std::vector<std::shared_ptr<network::grpc_service::ChannelPool>> pools_;
};

}  // namespace zududor::bench
