// IndexCatalogue: the vector and graph indexes a storage node has created, kept in one file of
// the node's data directory so that a restarted node builds them again with the settings they
// were created with (the indexes' contents come back from the Raft log and the database).
//
// Each record is the creation request as it was accepted (CreateVectorIndexRequest or
// CreateGraphIndexRequest, protobuf-encoded); a vector index's record also holds the Raft
// index that its node had applied when the index was created: vector entries up to it were
// applied before the index existed, so when the log is applied again after a restart they do
// not reach it (they belonged to a dropped index of the same name, if any). A change rewrites the whole file (write, fsync,
// rename, fsync of the directory) before it returns, so a creation that was answered is in the
// file after a crash; a change that cannot be written is not kept in memory either (an
// addition is taken back, a removal keeps the record).
//
// File: "ZDIDXC01", then per record a kind byte (1 vector, 2 graph), the name and the request,
// each as a varint length and its bytes, and for a vector index the Raft index as a varint;
// then the CRC-32C of everything before it, u32 LE.
// A file that does not decode, or whose checksum differs, fails the load (Corruption).
//
// Thread-safe; changes are serialised.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "zududor.pb.h"

namespace zududor::network::service {

class IndexCatalogue {
 public:
  static constexpr const char* kFileName = "INDEXES";

  // The catalogue of the file in `dir` (empty when there is no file).
  static Result<std::unique_ptr<IndexCatalogue>> load(const std::filesystem::path& dir);

  Status add_vector_index(const CreateVectorIndexRequest& request, std::uint64_t created_after);
  Status remove_vector_index(const std::string& name);
  Status add_graph_index(const CreateGraphIndexRequest& request);

  // Whether the ops on vector index `name` in the Raft entry at `log_index` predate the index.
  bool predates_vector_index(std::string_view name, std::uint64_t log_index) const;

  // Copies, by name.
  std::map<std::string, CreateVectorIndexRequest> vector_indexes() const;
  std::map<std::string, CreateGraphIndexRequest> graph_indexes() const;

 private:
  explicit IndexCatalogue(std::filesystem::path path) : path_(std::move(path)) {}
  // Writes the file from the maps; mutex_ held.
  Status save() const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  struct VectorRecord {
    CreateVectorIndexRequest request;
    std::uint64_t created_after = 0;
  };
  std::map<std::string, VectorRecord, std::less<>> vectors_;  // guarded by mutex_
  std::map<std::string, CreateGraphIndexRequest> graphs_;    // guarded by mutex_
};

}  // namespace zududor::network::service
