// DecodeBudget: the memory that the decoded requests of one server's calls may take together.
//
// gRPC bounds the bytes of the messages it holds (ServerLimits::receive_buffer_bytes), but a
// request takes far more memory once decoded than on the wire when it holds many small
// fields: 80 MiB of empty nested messages become some 3 GB of objects. A server therefore
// takes a charge of what each request will take decoded (WalkVerdict::decoded_bytes) before
// building it, and holds it as long as the call holds the request; a request the budget has no
// room for is refused (decode_request, message_frames.h) instead of building it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace zududor::network::grpc_service {

class DecodeBudget : public std::enable_shared_from_this<DecodeBudget> {
 public:
  explicit DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}

  // Bytes taken from a budget, given back when the charge is destroyed. An empty charge holds
  // nothing.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) { other.bytes_ = 0; }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

   private:
    friend class DecodeBudget;
    Charge(std::shared_ptr<DecodeBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    void release();

    std::shared_ptr<DecodeBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  // A charge of `bytes`, or nothing when fewer than that remain. The budget must be owned by a
  // shared_ptr; its charges keep it alive.
  std::optional<Charge> take(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace zududor::network::grpc_service
