#include "cluster/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace zududor::cluster_testing {

namespace {

std::string time_text(std::int64_t t, std::int64_t origin) {
  return t == kNoEnd ? "   (none)" : fmt::format("{:9.3f}", static_cast<double>(t - origin) / 1e6);
}

std::int64_t origin_of(const auto& history) {
  std::int64_t origin = kNoEnd;
  for (const auto& op : history) origin = std::min(origin, op.start);
  return origin;
}

// The search state: which operations are linearized, and the register's value (an index
// into the values seen, 0 for absent).
struct SearchState {
  std::vector<std::uint64_t> taken;
  int value = 0;
  bool operator==(const SearchState&) const = default;
};

struct SearchStateHash {
  std::size_t operator()(const SearchState& s) const {
    std::size_t h = static_cast<std::size_t>(s.value) * 0x9E3779B97F4A7C15ull;
    for (std::uint64_t word : s.taken) h = (h ^ word) * 0x100000001B3ull + (h >> 29);
    return h;
  }
};

// One call or return event in the doubly linked list the search lifts operations out of.
struct Event {
  int op = 0;
  bool is_call = false;
  Event* match = nullptr;  // the call's return, the return's call
  Event* prev = nullptr;
  Event* next = nullptr;
};

void lift(Event* call) {
  call->prev->next = call->next;
  call->next->prev = call->prev;
  Event* ret = call->match;
  ret->prev->next = ret->next;
  if (ret->next != nullptr) ret->next->prev = ret->prev;
}

void unlift(Event* call) {
  Event* ret = call->match;
  ret->prev->next = ret;
  if (ret->next != nullptr) ret->next->prev = ret;
  call->prev->next = call;
  call->next->prev = call;
}

}  // namespace

std::string describe(const std::vector<RegisterOp>& history) {
  std::vector<const RegisterOp*> ordered;
  for (const auto& op : history) ordered.push_back(&op);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->start < b->start; });
  const std::int64_t origin = origin_of(history);
  std::string text = "     start(ms)     end(ms) client operation\n";
  for (const RegisterOp* op : ordered) {
    auto shown = [](const std::optional<std::string>& v) { return v ? fmt::format("{:?}", *v) : "(absent)"; };
    std::string what = op->is_put ? "put " + shown(op->value) : "get " + shown(op->value);
    if (op->is_cas) {
      what = op->cas_failed ? fmt::format("cas {} failed, found {}", shown(op->expected), shown(op->value))
                            : fmt::format("cas {} -> {}", shown(op->expected), shown(op->value));
    }
    text += fmt::format("  {} {} {:6} {}\n", time_text(op->start, origin), time_text(op->end, origin), op->client,
                        what);
  }
  return text;
}

std::string describe(const std::vector<AppendOp>& history) {
  std::vector<const AppendOp*> ordered;
  for (const auto& op : history) ordered.push_back(&op);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->start < b->start; });
  const std::int64_t origin = origin_of(history);
  std::string text = "     start(ms)     end(ms) client operation\n";
  for (const AppendOp* op : ordered) {
    text += fmt::format("  {} {} {:6} {}\n", time_text(op->start, origin), time_text(op->end, origin), op->client,
                        op->is_append ? "append " + op->token : fmt::format("read [{}]", fmt::join(op->tokens, " ")));
  }
  return text;
}

// Puts of unknown outcome stay pending to the end of the history, and each one pending
// multiplies the orders to search. Two rewrites keep the answer and shrink the search: a put
// no get ever read can always be taken last, where it changes nothing, so it goes; a put
// whose value a get read took effect before that get ended, so it ends there.
void settle_unknown_puts(std::vector<RegisterOp>& history) {
  std::unordered_map<std::string, std::int64_t> first_read_end;
  for (const RegisterOp& op : history) {
    if (op.is_put || op.end == kNoEnd) continue;
    // A get and a failed cas read their value; a cas that succeeded read what it expected.
    const std::optional<std::string>& seen = !op.is_cas || op.cas_failed ? op.value : op.expected;
    if (!seen) continue;
    auto [it, added] = first_read_end.emplace(*seen, op.end);
    if (!added) it->second = std::min(it->second, op.end);
  }
  std::erase_if(history, [&](const RegisterOp& op) {
    return op.is_put && op.end == kNoEnd && !first_read_end.contains(*op.value);
  });
  for (RegisterOp& op : history) {
    if (op.is_put && op.end == kNoEnd) op.end = std::max(op.start, first_read_end.at(*op.value));
  }
}

// The plainest cause of a violation, when there is one: a get whose value (or absence) was
// overwritten by a put that ended before the get started.
std::string stale_read_witness(const std::vector<RegisterOp>& history) {
  std::unordered_map<std::string, const RegisterOp*> put_of;
  std::vector<const RegisterOp*> puts;  // acknowledged, by end
  for (const RegisterOp& op : history) {
    if (!op.is_put) continue;
    put_of[*op.value] = &op;
    if (op.end != kNoEnd) puts.push_back(&op);
  }
  std::sort(puts.begin(), puts.end(), [](auto* a, auto* b) { return a->end < b->end; });
  // latest[i]: of puts[0..i], the one that started last.
  std::vector<const RegisterOp*> latest(puts.size());
  for (std::size_t i = 0; i < puts.size(); ++i) {
    latest[i] = i == 0 || puts[i]->start > latest[i - 1]->start ? puts[i] : latest[i - 1];
  }
  const std::int64_t origin = origin_of(history);
  for (const RegisterOp& get : history) {
    if (get.is_put || get.is_cas) continue;
    const auto ended_before = std::lower_bound(puts.begin(), puts.end(), get.start,
                                               [](const RegisterOp* p, std::int64_t t) { return p->end < t; });
    if (ended_before == puts.begin()) continue;
    const RegisterOp* newer = latest[static_cast<std::size_t>(ended_before - puts.begin()) - 1];
    if (get.value && !put_of.contains(*get.value)) continue;
    const RegisterOp* own = get.value ? put_of.at(*get.value) : nullptr;
    if (own == newer) continue;
    const std::int64_t own_end = own == nullptr ? std::numeric_limits<std::int64_t>::min() : own->end;
    if (newer->start > own_end) {
      return fmt::format(
          ": the get at {} ms (client {}) read {}, but the put of {:?} had ended at {} ms, after {} was written",
          time_text(get.start, origin), get.client, get.value ? fmt::format("{:?}", *get.value) : "absent",
          *newer->value, time_text(newer->end, origin),
          get.value ? fmt::format("{:?}", *get.value) : "the first value");
    }
  }
  return "";
}

CheckResult check_register(std::vector<RegisterOp> history, std::uint64_t max_steps) {
  settle_unknown_puts(history);
  const std::size_t n = history.size();
  if (n == 0) return {};
  // Values by index (0: absent). A value read that no write wrote can never linearize: say so
  // plainly.
  std::unordered_map<std::string, int> index;
  auto index_of = [&](const std::optional<std::string>& v) {
    return v ? index.try_emplace(*v, static_cast<int>(index.size()) + 1).first->second : 0;
  };
  auto writes = [&](const RegisterOp& op) { return op.is_put || (op.is_cas && !op.cas_failed); };
  std::vector<int> value(n, 0), expected(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (writes(history[i])) value[i] = index_of(history[i].value);
  }
  const std::size_t written = index.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RegisterOp& op = history[i];
    if (op.is_cas) expected[i] = index_of(op.expected);
    // What a get or a failed cas found, and what a cas that succeeded compared with, was there.
    const std::optional<std::string>& seen = !writes(op) ? op.value : op.is_cas && op.end != kNoEnd ? op.expected
                                                                                                      : std::nullopt;
    if (seen && (!index.contains(*seen) || static_cast<std::size_t>(index.at(*seen)) > written)) {
      return {Verdict::kViolation,
              fmt::format("an operation saw {:?}, which no write wrote\n{}", *seen, describe(history))};
    }
    if (!writes(op)) value[i] = index_of(op.value);
  }
  // Whether the operation can take effect on a register holding `v`, and what it holds after.
  auto applies = [&](std::size_t op, int v) {
    if (history[op].is_put) return true;
    if (!history[op].is_cas) return value[op] == v;
    if (history[op].cas_failed) return value[op] == v && expected[op] != v;
    return expected[op] == v;
  };

  // Events in time order; at equal times calls come first, so such operations overlap.
  std::vector<Event> events(2 * n + 1);
  Event* head = &events[2 * n];
  struct Timed {
    std::int64_t time;
    bool is_return;
    std::size_t op;
  };
  std::vector<Timed> order;
  for (std::size_t i = 0; i < n; ++i) {
    order.push_back({history[i].start, false, i});
    order.push_back({history[i].end, true, i});
  }
  std::sort(order.begin(), order.end(), [](const Timed& a, const Timed& b) {
    return a.time != b.time ? a.time < b.time : (a.is_return < b.is_return);
  });
  std::vector<Event*> call_of(n), return_of(n);
  Event* previous = head;
  for (std::size_t k = 0; k < order.size(); ++k) {
    Event* e = &events[k];
    e->op = static_cast<int>(order[k].op);
    e->is_call = !order[k].is_return;
    (e->is_call ? call_of : return_of)[order[k].op] = e;
    e->prev = previous;
    previous->next = e;
    previous = e;
  }
  for (std::size_t i = 0; i < n; ++i) {
    call_of[i]->match = return_of[i];
    return_of[i]->match = call_of[i];
  }

  SearchState state{std::vector<std::uint64_t>((n + 63) / 64, 0), 0};
  std::unordered_set<SearchState, SearchStateHash> explored;
  std::vector<std::pair<Event*, int>> stack;  // (the lifted call, the register's value before)
  std::size_t deepest = 0;
  Event* entry = head->next;
  std::uint64_t steps = 0;
  while (head->next != nullptr) {
    if (++steps > max_steps) {
      return {Verdict::kGaveUp, fmt::format("the search gave up after {} steps\n{}", max_steps, describe(history))};
    }
    if (entry->is_call) {
      const int op = entry->op;
      if (applies(op, state.value)) {
        SearchState next = state;
        next.taken[op / 64] |= 1ull << (op % 64);
        if (writes(history[op])) next.value = value[op];
        if (explored.insert(next).second) {
          stack.emplace_back(entry, state.value);
          deepest = std::max(deepest, stack.size());
          state = std::move(next);
          lift(entry);
          entry = head->next;
          continue;
        }
      }
      entry = entry->next;
    } else {
      // Returns at no end come last: every operation with a known outcome has been taken, and
      // the writes still pending may never have taken effect.
      if (history[entry->op].end == kNoEnd) return {};
      // A return before its call was taken: this order cannot go on. Undo the last step.
      if (stack.empty()) {
        return {Verdict::kViolation,
                fmt::format("no order of the {} operations respects real time and the register (the longest "
                            "linearizable start took {}){}\n{}",
                            n, deepest, stale_read_witness(history), describe(history))};
      }
      auto [call, before] = stack.back();
      stack.pop_back();
      state.taken[call->op / 64] &= ~(1ull << (call->op % 64));
      state.value = before;
      unlift(call);
      entry = call->next;
    }
  }
  return {};
}

CheckResult check_grow_set(const std::vector<SetOp>& history) {
  std::map<std::string, const SetOp*> adds;
  std::vector<const SetOp*> reads;
  for (const auto& op : history) {
    if (op.is_add) {
      adds[op.element] = &op;
    } else {
      reads.push_back(&op);
    }
  }
  auto violation = [&](const SetOp& read, std::string what) {
    return CheckResult{Verdict::kViolation,
                       fmt::format("{}\n(client {}'s read over [{}, {}] holds [{}])", what, read.client, read.start,
                                   read.end, fmt::join(read.elements, " "))};
  };
  for (const SetOp* read : reads) {
    const std::set<std::string> held(read->elements.begin(), read->elements.end());
    for (const std::string& element : held) {
      auto it = adds.find(element);
      if (it == adds.end()) return violation(*read, fmt::format("a read holds {:?}, which no client added", element));
      if (it->second->start > read->end) {
        return violation(*read, fmt::format("a read holds {:?}, added only after the read ended", element));
      }
    }
    for (const auto& [element, add] : adds) {
      if (add->end < read->start && !held.contains(element)) {
        return violation(*read, fmt::format("{:?}, whose add was acknowledged before the read, is missing", element));
      }
    }
    for (const SetOp* earlier : reads) {
      if (earlier->end >= read->start) continue;
      for (const std::string& element : earlier->elements) {
        if (!held.contains(element)) {
          return violation(*read, fmt::format("{:?}, read before this read started, is missing", element));
        }
      }
    }
  }
  return {};
}

CheckResult check_append_log(const std::vector<AppendOp>& history) {
  auto violation = [&](std::string what) {
    return CheckResult{Verdict::kViolation, what + "\n" + describe(history)};
  };
  std::map<std::string, const AppendOp*> appends;
  std::vector<const AppendOp*> reads;
  for (const auto& op : history) {
    if (op.is_append) {
      appends[op.token] = &op;
    } else {
      reads.push_back(&op);
    }
  }
  // Each read: only appended tokens, each once, none appended after the read ended, every one
  // acknowledged before it started, in real-time order.
  for (const AppendOp* read : reads) {
    std::set<std::string> seen;
    for (const std::string& token : read->tokens) {
      auto it = appends.find(token);
      if (it == appends.end()) return violation(fmt::format("a read holds {:?}, which no client appended", token));
      if (!seen.insert(token).second) return violation(fmt::format("a read holds {:?} twice", token));
      if (it->second->start > read->end) {
        return violation(fmt::format("a read holds {:?}, appended only after the read ended", token));
      }
    }
    for (const auto& [token, append] : appends) {
      if (append->end < read->start && !seen.contains(token)) {
        return violation(fmt::format("an acknowledged append of {:?} is missing from a later read", token));
      }
    }
    // Real-time order: no token may follow one whose append started after its own ended.
    const AppendOp* latest_start = nullptr;
    for (const std::string& token : read->tokens) {
      const AppendOp* append = appends.at(token);
      if (latest_start != nullptr && append->end < latest_start->start) {
        return violation(fmt::format("a read holds {:?} before {:?}, though the append of {:?} ended before the "
                                     "append of {:?} started",
                                     latest_start->token, token, token, latest_start->token));
      }
      if (latest_start == nullptr || append->start > latest_start->start) latest_start = append;
    }
  }
  // The reads are prefixes of one sequence, and a read that ended before another started is
  // no longer than it.
  std::vector<const AppendOp*> by_length = reads;
  std::sort(by_length.begin(), by_length.end(),
            [](auto* a, auto* b) { return a->tokens.size() < b->tokens.size(); });
  for (std::size_t i = 1; i < by_length.size(); ++i) {
    const auto& shorter = by_length[i - 1]->tokens;
    const auto& longer = by_length[i]->tokens;
    if (!std::equal(shorter.begin(), shorter.end(), longer.begin())) {
      return violation(fmt::format("two reads disagree: [{}] is not a prefix of [{}]", fmt::join(shorter, " "),
                                   fmt::join(longer, " ")));
    }
  }
  for (const AppendOp* a : reads) {
    for (const AppendOp* b : reads) {
      if (a->end < b->start && a->tokens.size() > b->tokens.size()) {
        return violation(fmt::format("a read of {} tokens ended before a read of {} tokens started",
                                     a->tokens.size(), b->tokens.size()));
      }
    }
  }
  return {};
}

CheckResult check_batches(const std::vector<BatchOp>& batches, const std::vector<BatchRead>& reads,
                          const BatchRead& final_state, std::size_t keys) {
  std::map<std::string, const BatchOp*> batch_of;
  for (const BatchOp& batch : batches) batch_of[batch.token] = &batch;
  auto shown = [](const BatchRead& read) {
    std::string text;
    for (const auto& [key, value] : read.values) text += fmt::format(" {}={:?}", key, value);
    return text;
  };
  auto violation = [&](const BatchRead& read, std::string what) {
    return CheckResult{Verdict::kViolation,
                       fmt::format("{}: a read by client {} holds{} ({} batches, {} reads)", what, read.client,
                                   shown(read), batches.size(), reads.size())};
  };
  // The token a read holds, when it holds a whole batch of one.
  auto one_batch = [&](const BatchRead& read) -> std::optional<CheckResult> {
    if (read.values.empty()) return std::nullopt;
    if (read.values.size() != keys) return violation(read, fmt::format("{} of the {} keys of a batch", read.values.size(), keys));
    const std::string& token = read.values.begin()->second;
    for (const auto& [key, value] : read.values) {
      if (value != token) return violation(read, "tokens of two batches mixed");
    }
    auto it = batch_of.find(token);
    if (it == batch_of.end()) return violation(read, fmt::format("{:?}, which no batch wrote", token));
    if (it->second->start > read.end) return violation(read, "a token written only after the read ended");
    return std::nullopt;
  };
  for (const BatchRead& read : reads) {
    if (auto broken = one_batch(read)) return *broken;
  }
  if (auto broken = one_batch(final_state)) return *broken;
  if (final_state.values.empty()) {
    for (const BatchOp& batch : batches) {
      if (batch.end != kNoEnd) return violation(final_state, "nothing at the end, though batches were acknowledged");
    }
    return {};
  }
  const BatchOp& last = *batch_of.at(final_state.values.begin()->second);
  for (const BatchOp& batch : batches) {
    if (batch.end != kNoEnd && last.end != kNoEnd && batch.start > last.end) {
      return violation(final_state, fmt::format("the end state is batch {:?}, but batch {:?} was acknowledged after it",
                                                last.token, batch.token));
    }
  }
  return {};
}

}  // namespace zududor::cluster_testing
