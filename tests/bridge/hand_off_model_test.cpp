// Every interleaving of the message hand-off between the worker and the host's threads, over a
// small model of bridge/message_queue.cpp and of the two waits (WsWaitForMessage's condition
// variable, WsWait's announced Waiter) written step for step after the code. A step is one access
// to memory the threads share: an atomic (the totals, the waiters' count and the returned segments'
// places are sequentially consistent or ordered by one, so their interleavings are all there is to
// see) or a section under a lock. The search visits every state the steps reach, in every order,
// and checks: messages are read oldest first, each once, never from a slot not yet written and
// never overwritten while queued, no segment is filled after it was freed, and no waiter stays
// asleep while a message is queued or its connection has ended (a lost wake-up). Each fault the
// protocol's order rules out is put into the model in turn, and the search must find what it
// breaks.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr int slotsPerSegment = 2;  // small, so that a few messages take the chain round
constexpr int segmentLimit = 4;
constexpr int none = -1;

enum class Fault {
    None,
    LookForWaitersBeforePublishing,  // the worker reads the waiters' count, then publishes
    LookBeforeCounting,              // a waiter looks at the queue, then counts itself
    NotifyWithoutQueueLock,          // the worker notifies the condition variable with no lock
    PublishBeforeWriting,            // the worker raises the total, then writes the slot
};

enum class WaiterKind { ConditionVariable, Announced };

// The thread numbers, and the lock holder's.
enum Thread : int { Worker, Waiting, Polling, Ending, threadCount };

// Program counters.
enum WorkerStep : int {
    ClaimSlot,
    LinkSegment,
    WriteSlot,
    Publish,
    LookForWaiters,
    WakeUnderLock,
    Notify
};
enum WaitStep : int {
    LockFreeLook,
    LockAndCount,  // condition variable: lock, then the Waiting count; announced: announce
    LookCounted,   // the look after counting (the predicate, or firstWithMessage)
    LookEnded,     // announced: anyEnded
    Sleep,         // condition variable: the wait after a look that found nothing
    Asleep,        // in the condition variable, or in Waiter::sleep
    Relock,        // condition variable: woken, takes queueLock again
    Leave,         // uncounts (or withdraws), under queueLock
    ReadMessage,   // the read that follows a successful wait
    WaitDone,
};

// Only ints, so that equal states are equal bytes.
struct State {
    // The queue.
    int handedOver = 0;
    int taken = 0;
    int readCount = 0;  // messages read so far, all readers together
    int readSegment = 0;
    int readIndex = 0;
    int writeSegment = 0;
    int writeIndex = 0;
    int staged = 0;
    int spare = none;  // the returned segments' places: one in the model
    int returnedSeen = none;
    int segmentsMade = 1;
    std::array<int, segmentLimit> link{none, none, none, none};
    std::array<int, segmentLimit> freed{};
    std::array<std::array<int, slotsPerSegment>, segmentLimit> slot{
        {{none, none}, {none, none}, {none, none}, {none, none}}};
    // Waiting, and the connection's end.
    int lockHolder = none;  // queueLock
    int sleepers = 0;       // the atomic the worker reads
    int waiterCount = 0;    // the condition variable's waiters, under queueLock
    int announced = 0;
    int woken = 0;        // the announced Waiter's flag
    int inCondition = 0;  // asleep in the condition variable
    int ended = 0;
    // The threads.
    int workerStep = ClaimSlot;
    int produced = 0;          // messages written so far
    int workerSawWaiters = 0;  // the count read (or, under queueLock, the condition's waiters)
    int waitStep = LockFreeLook;
    int waiterSlept = 0;
    int pollsLeft = 0;
    int endStep = 0;
    int endSawWaiters = 0;
};

struct Config {
    const char* name;
    int messages;
    std::vector<int> batches;  // messages per publication, in order (their sum: messages)
    WaiterKind kind;
    int polls;            // read attempts by a second, polling host thread
    bool connectionEnds;  // a thread ends the connection, as endConnection does
    Fault fault;
    const char* expectedFailure;  // nullptr: none
};

class Model {
  public:
    explicit Model(const Config& config) : config_(config) {}

    // Explores every state; returns the first fault found ("" when none).
    std::string explore() {
        State initial;
        initial.pollsLeft = config_.polls;
        initial.endStep = config_.connectionEnds ? 0 : 2;
        std::vector<State> pending{initial};
        seen_.insert(key(initial));
        while (!pending.empty()) {
            const State state = pending.back();
            pending.pop_back();
            bool anyEnabled = false;
            for (int thread = 0; thread < threadCount; ++thread) {
                State next = state;
                std::string fault;
                if (!step(next, thread, fault)) continue;
                anyEnabled = true;
                if (!fault.empty()) return fault;
                if (seen_.insert(key(next)).second) pending.push_back(next);
            }
            if (!anyEnabled) {
                if (std::string fault = checkFinal(state); !fault.empty()) return fault;
            }
        }
        return {};
    }

    std::size_t statesSeen() const { return seen_.size(); }
    int finalStates() const { return finalStates_; }
    int finalStatesAfterSleeping() const { return finalStatesAfterSleeping_; }

  private:
    static std::string key(const State& state) {
        return std::string(reinterpret_cast<const char*>(&state), sizeof state);
    }

    bool has(Fault fault) const { return config_.fault == fault; }
    static bool queued(const State& s) { return s.handedOver > s.taken; }
    bool lastOfBatch(int message) const {
        int end = 0;
        for (const int batch : config_.batches) {
            end += batch;
            if (message + 1 == end) return true;
        }
        return false;
    }

    // A reader's whole read under readLock (readers exclude each other; of the worker's memory it
    // touches the totals, the link and the spare segment): hostHasMessage, then read.
    static std::string read(State& s) {
        if (!queued(s)) return {};
        if (s.readIndex == slotsPerSegment) {
            const int done = s.readSegment;
            s.readSegment = s.link[done];
            s.readIndex = 0;
            if (s.spare == none) {
                s.spare = done;
            } else {
                s.freed[done] = 1;  // returnedSegmentLimit wait already: this one goes
            }
        }
        int& message = s.slot[s.readSegment][s.readIndex];
        if (message == none) return "read a slot not yet written";
        if (message != s.readCount) return "read a message out of order, twice or after a skip";
        message = none;
        ++s.readIndex;
        ++s.taken;
        ++s.readCount;
        return {};
    }

    bool lockFree(const State& s) const { return s.lockHolder == none; }

    // One step of `thread`; false when it cannot move (finished, or blocked).
    bool step(State& s, int thread, std::string& fault) {
        switch (thread) {
            case Worker:
                return workerStep(s, fault);
            case Waiting:
                if (s.waitStep == WaitDone) return false;
                if (s.waitStep == ReadMessage) {  // the read that follows either wait
                    fault = read(s);
                    s.waitStep = WaitDone;
                    return true;
                }
                return config_.kind == WaiterKind::ConditionVariable ? conditionWaitStep(s)
                                                                     : announcedWaitStep(s);
            case Polling:
                if (s.pollsLeft == 0) return false;
                --s.pollsLeft;
                fault = read(s);
                return true;
            default:
                return endStep(s);
        }
    }

    // MessageQueue::put (claimSlot, the slot's bytes) and publishStaged, wakeSleepers.
    bool workerStep(State& s, std::string& fault) {
        if (s.produced == config_.messages && s.workerStep == ClaimSlot) return false;
        switch (s.workerStep) {
            case ClaimSlot:
                if (s.writeIndex == slotsPerSegment) {
                    s.returnedSeen = s.spare;  // takeReturnedSegment's load
                    s.workerStep = LinkSegment;
                    return true;
                }
                s.workerStep = LinkSegment;
                [[fallthrough]];
            case LinkSegment:
                if (s.writeIndex == slotsPerSegment) {
                    int next = s.returnedSeen;
                    if (next != none) s.spare = none;  // the place emptied
                    if (next == none) {
                        if (s.segmentsMade == segmentLimit) {
                            fault = "more segments than the model has";
                            return true;
                        }
                        next = s.segmentsMade++;
                    }
                    s.link[s.writeSegment] = next;
                    s.writeSegment = next;
                    s.writeIndex = 0;
                }
                if (s.freed[s.writeSegment]) fault = "filled a segment that was freed";
                s.workerStep = has(Fault::PublishBeforeWriting) && lastOfBatch(s.produced)
                                   ? Publish
                                   : WriteSlot;
                return true;
            case WriteSlot: {
                int& slot = s.slot[s.writeSegment][s.writeIndex];
                if (slot != none) fault = "overwrote a queued message";
                slot = s.produced++;
                ++s.writeIndex;
                if (!lastOfBatch(s.produced - 1)) {
                    ++s.staged;
                    s.workerStep = ClaimSlot;
                } else if (has(Fault::PublishBeforeWriting)) {
                    s.workerStep = LookForWaiters;  // published already
                } else {
                    ++s.staged;
                    s.workerStep =
                        has(Fault::LookForWaitersBeforePublishing) ? LookForWaiters : Publish;
                }
                return true;
            }
            case Publish:
                if (has(Fault::PublishBeforeWriting)) {
                    s.handedOver += s.staged + 1;  // the message about to be written counted
                    s.staged = 0;
                    s.workerStep = WriteSlot;
                    return true;
                }
                s.handedOver += s.staged;
                s.staged = 0;
                s.workerStep = has(Fault::LookForWaitersBeforePublishing)
                                   ? (s.workerSawWaiters ? WakeUnderLock : ClaimSlot)
                                   : LookForWaiters;
                return true;
            case LookForWaiters:
                s.workerSawWaiters = s.sleepers > 0;
                if (has(Fault::LookForWaitersBeforePublishing)) {
                    s.workerStep = Publish;
                } else if (!s.workerSawWaiters) {
                    s.workerStep = ClaimSlot;
                } else {
                    s.workerStep = has(Fault::NotifyWithoutQueueLock) ? Notify : WakeUnderLock;
                }
                return true;
            case WakeUnderLock:  // lock, note the condition's waiters, wake the announced, unlock
                if (!lockFree(s)) return false;
                s.workerSawWaiters = s.waiterCount > 0;
                if (s.announced) s.woken = 1;
                s.workerStep = s.workerSawWaiters ? Notify : ClaimSlot;
                return true;
            case Notify:
                s.inCondition = 0;  // notify_all: a waiter asleep wakes and takes the lock again
                s.workerStep = ClaimSlot;
                return true;
            default:
                return false;
        }
    }

    // Connection::waitForMessage with no time limit: MessageQueue::waitLocked's Waiting count,
    // then the condition variable's wait with its predicate.
    bool conditionWaitStep(State& s) {
        const bool lookFirst = has(Fault::LookBeforeCounting);
        switch (s.waitStep) {
            case LockFreeLook:
                s.waitStep = queued(s) ? ReadMessage : LockAndCount;
                return true;
            case LockAndCount:  // takes queueLock; counts itself (in the fault: looks instead)
                if (!lockFree(s)) return false;
                s.lockHolder = Waiting;
                if (lookFirst) {
                    s.waitStep = LookCounted;
                    return true;
                }
                ++s.waiterCount;
                ++s.sleepers;
                s.waitStep = LookCounted;
                return true;
            case LookCounted:
                if (queued(s) || s.ended) {
                    s.waitStep = lookFirst && s.waiterCount == 0 ? ReadMessage : Leave;
                    if (s.waitStep == ReadMessage) s.lockHolder = none;
                    return true;
                }
                s.waitStep = Sleep;
                return true;
            case Sleep:           // queueLock held since the look
                if (lookFirst) {  // counts itself only now
                    ++s.waiterCount;
                    ++s.sleepers;
                }
                s.inCondition = 1;  // releases queueLock and sleeps, in one step
                s.lockHolder = none;
                s.waiterSlept = 1;
                s.waitStep = Asleep;
                return true;
            case Asleep:
                if (s.inCondition) return false;
                s.waitStep = Relock;
                return true;
            case Relock:
                if (!lockFree(s)) return false;
                s.lockHolder = Waiting;
                s.waitStep = LookCounted;
                return true;
            case Leave:  // ~Waiting, then the lock goes
                --s.sleepers;
                --s.waiterCount;
                s.lockHolder = none;
                s.waitStep = ReadMessage;
                return true;
            default:
                return false;
        }
    }

    // waitForAny (WsWait) on one connection: Announcement, firstWithMessage and anyEnded, then
    // Waiter::sleep, whose flag keeps a wake-up that came before the sleep.
    bool announcedWaitStep(State& s) {
        const bool lookFirst = has(Fault::LookBeforeCounting);
        switch (s.waitStep) {
            case LockFreeLook:
                s.waitStep = queued(s) ? ReadMessage : (lookFirst ? LookCounted : LockAndCount);
                return true;
            case LockAndCount:  // announceLocked under queueLock, which it releases again
                if (!lockFree(s)) return false;
                s.announced = 1;
                ++s.sleepers;
                s.waitStep = lookFirst ? Asleep : LookCounted;
                return true;
            case LookCounted:  // firstWithMessage, with no lock
                if (queued(s)) {
                    s.waitStep = s.announced ? Leave : ReadMessage;
                } else {
                    s.waitStep = LookEnded;
                }
                return true;
            case LookEnded:  // anyEnded, under queueLock
                if (!lockFree(s)) return false;
                if (s.ended) {
                    s.waitStep = s.announced ? Leave : ReadMessage;
                } else {
                    s.waitStep = s.announced ? Asleep : LockAndCount;
                }
                return true;
            case Asleep:
                if (!s.woken) return false;
                s.woken = 0;
                s.waiterSlept = 1;
                s.waitStep = LookCounted;
                return true;
            case Leave:  // withdrawLocked
                if (!lockFree(s)) return false;
                s.announced = 0;
                --s.sleepers;
                s.waitStep = ReadMessage;
                return true;
            default:
                return false;
        }
    }

    // Connection::endConnection: under queueLock, marks the end, notes the condition's waiters
    // and wakes the announced; then notifies.
    bool endStep(State& s) {
        switch (s.endStep) {
            case 0:
                if (!lockFree(s)) return false;
                s.ended = 1;
                s.endSawWaiters = s.waiterCount > 0;
                if (s.announced) s.woken = 1;
                s.endStep = s.endSawWaiters ? 1 : 2;
                return true;
            case 1:
                s.inCondition = 0;
                s.endStep = 2;
                return true;
            default:
                return false;
        }
    }

    // Nothing can move any more: the waiter is done, or asleep with nothing to wake it for; the
    // rest of the messages are still there to read, in order.
    std::string checkFinal(State s) {
        ++finalStates_;
        if (s.waitStep != WaitDone) {
            if (queued(s)) return "lost wake-up: a waiter sleeps while a message is queued";
            if (s.ended) return "lost wake-up: a waiter sleeps after its connection ended";
        } else if (s.waiterSlept) {
            ++finalStatesAfterSleeping_;
        }
        while (queued(s)) {
            if (std::string fault = read(s); !fault.empty()) return fault;
        }
        if (s.readCount != config_.messages) return "a message was lost";
        return {};
    }

    const Config& config_;
    std::unordered_set<std::string> seen_;
    int finalStates_ = 0;
    int finalStatesAfterSleeping_ = 0;
};

TEST(HandOffModel, NoInterleavingLosesAWakeUpOrAMessage) {
    using enum WaiterKind;
    const Config cases[] = {
        {"a waiting host against batches of one and two",
         3,
         {1, 2},
         ConditionVariable,
         0,
         false,
         Fault::None,
         nullptr},
        {"WsWait against batches of one and two",
         3,
         {1, 2},
         Announced,
         0,
         false,
         Fault::None,
         nullptr},
        {"a waiting and a polling host, the chain going round",
         5,
         {2, 1, 2},
         ConditionVariable,
         3,
         false,
         Fault::None,
         nullptr},
        {"WsWait and a polling host, the chain going round",
         5,
         {1, 2, 2},
         Announced,
         3,
         false,
         Fault::None,
         nullptr},
        {"a waiting host, a message and the connection's end",
         1,
         {1},
         ConditionVariable,
         1,
         true,
         Fault::None,
         nullptr},
        {"WsWait, a message and the connection's end",
         1,
         {1},
         Announced,
         1,
         true,
         Fault::None,
         nullptr},
    };
    for (const Config& row : cases) {
        SCOPED_TRACE(row.name);
        Model model(row);
        EXPECT_EQ(model.explore(), "");
        // The search reached the wait's every end, the one through a sleep among them.
        EXPECT_GT(model.finalStates(), 1);
        EXPECT_GT(model.finalStatesAfterSleeping(), 0);
        std::printf("%s: %zu states\n", row.name, model.statesSeen());
    }
}

// Each fault the protocol's order rules out, and what the search must find it break.
TEST(HandOffModel, TheSearchFindsWhatEachFaultBreaks) {
    using enum WaiterKind;
    const Config cases[] = {
        {"the worker looks for waiters before it publishes",
         1,
         {1},
         ConditionVariable,
         0,
         false,
         Fault::LookForWaitersBeforePublishing,
         "lost wake-up"},
        {"the worker looks for announced waiters before it publishes",
         1,
         {1},
         Announced,
         0,
         false,
         Fault::LookForWaitersBeforePublishing,
         "lost wake-up"},
        {"a waiter looks before it counts itself",
         1,
         {1},
         ConditionVariable,
         0,
         false,
         Fault::LookBeforeCounting,
         "lost wake-up"},
        {"a WsWait waiter looks before it announces itself",
         1,
         {1},
         Announced,
         0,
         false,
         Fault::LookBeforeCounting,
         "lost wake-up"},
        {"the worker notifies without queueLock",
         1,
         {1},
         ConditionVariable,
         0,
         false,
         Fault::NotifyWithoutQueueLock,
         "lost wake-up"},
        {"the worker counts a message before writing it",
         2,
         {2},
         ConditionVariable,
         2,
         false,
         Fault::PublishBeforeWriting,
         "read a slot not yet written"},
    };
    for (const Config& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(Model(row).explore().find(row.expectedFailure), std::string::npos);
    }
}

}  // namespace
