// Who runs a group's core once it is spawned.
//
// The core has a thread of its own (RaftCore::run), which handles timers and whatever waits in
// the inbox. A message is handed to that thread only when the core is busy: a thread that
// delivers a message while the core is idle takes the core's drive lock and runs the core
// itself, the message and whatever is queued behind it, before it returns. Each hand-over
// between threads costs a wake-up, which on a virtual machine can take tens of microseconds,
// and a write passes the core of its leader and of a follower twice each on its way; so the
// server thread that received an AppendEntries, or the client thread that received its answer,
// handles it at once.
//
// The price is that whoever delivers may run the core for a while: apply committed entries,
// answer proposers, send requests, and wait where the core waits (a state machine whose
// database holds writes back until it has flushed). So a sender must be able to afford that
// work, and must not hold anything the core's work could wait for. The WAL's I/O thread is one
// that cannot (the core may wait for that very thread to sync its hard state), so it uses the
// plain push of the inbox. And the senders are mostly the RPC threads, which the whole process
// shares: only one thread of a process at a time runs a core this way, so a core that waits
// holds up one of them at most while the others hand their messages over as before.
//
// A thread already running the core (a reply the core gives may propose again) only queues
// the message: the loop running the core takes it before that thread lets go of the core.
#pragma once

#include "raft/group_shared.h"
#include "raft/messages.h"

namespace zududor::raft {

// Hands `message` to the group's core: runs the core on this thread when it is spawned and
// idle and no other thread of the process runs a core this way, else queues the message for
// whoever runs it. A closed group drops the message (its
// reply then answers as the group stopped).
void deliver(GroupShared& shared, RaftMsg message);

// Marks the calling thread as running `shared`'s core for its lifetime (deliver then only
// queues). Frames nest: a thread running one core may run another one's.
class DrivingFrame {
 public:
  explicit DrivingFrame(const GroupShared& shared);
  ~DrivingFrame();
  DrivingFrame(const DrivingFrame&) = delete;
  DrivingFrame& operator=(const DrivingFrame&) = delete;

  // Whether the calling thread runs `shared`'s core.
  static bool drives(const GroupShared& shared);

 private:
  const GroupShared* group_;
  const DrivingFrame* outer_;
};

}  // namespace zududor::raft
