/*
 * Charges bytes to a shared atomic counter without a lock. Each charge holds the budget by
 * shared_ptr, so the counter outlives it.
 */
#include "network/grpc_service/decode_budget.h"

namespace zududor::network::grpc_service {

DecodeBudget::Charge& DecodeBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void DecodeBudget::Charge::release() {
  if (budget_) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_.reset();
  bytes_ = 0;
}

std::optional<DecodeBudget::Charge> DecodeBudget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // used_ never exceeds capacity_, so this cannot wrap: with capacity 100 and 70 used, 30 fits
    // and 31 is refused.
    if (bytes > capacity_ - used) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return Charge(shared_from_this(), bytes);
}

}  // namespace zududor::network::grpc_service
