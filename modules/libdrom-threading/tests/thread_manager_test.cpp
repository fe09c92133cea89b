/*
 * Runs real threads against the registry and checks what is left after each stop, shutdown,
 * refusal or exception. A `Parked` body reports its stop token through a promise, sleeps until
 * asked to stop, and sets a flag as its last act, so a set flag right after a stop call shows that
 * the call joined. The fixture swaps in a log sink of its own to capture messages. State that
 * daemons use is declared before the manager, and handles after it: on scope exit handles go
 * first, then the manager joins what is left, then the shared state dies.
 */
#include "libdrom/threading/thread_manager.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "libdrom/foundation/logging.hpp"

namespace {

namespace logging = libdrom::foundation::logging;
using libdrom::threading::DaemonHandle;
using libdrom::threading::ThreadManager;
using namespace std::chrono_literals;

// Has to equal the source name the implementation passes to the logger, since captured entries are
// compared with it exactly.
constexpr std::string_view kSource = "/project/modules/libdrom-threading/src/thread_manager";
// Only a guard against hanging on a broken build; nothing is timed.
constexpr auto kGuard = 10s;

// The predicate is constantly false and nobody else knows the condition variable, so only a stop
// request on the token ends the wait. A token that is already stopped returns at once.
void park_until_stopped(const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  wakeup.wait(lock, token, [] { return false; });
}

// Turns a daemon that never reports into a test failure instead of a hang. It throws because
// gtest's fatal assertions cannot be used in a function that returns a value.
template <class T>
T get_within_guard(const std::shared_future<T>& future) {
  if (future.wait_for(kGuard) != std::future_status::ready) {
    throw std::runtime_error("daemon did not report back");
  }
  return future.get();
}

// A daemon body that hands its stop token to the test, then waits until it is
// asked to stop. Must outlive the manager that runs it.
class Parked {
 public:
  // The lambda keeps a raw `this`. One object serves one daemon only: a second run would call
  // `set_value()` on a promise that is already satisfied, which throws.
  std::function<void(std::stop_token)> body() {
    return [this](std::stop_token token) {
      token_promise_.set_value(token);
      park_until_stopped(token);
      // Last statement of the body, so a stop that returned without joining could be caught with
      // the flag still false.
      ended_ = true;
    };
  }
  // Blocks until the daemon is running and has handed over its token. The shared future lets a
  // test ask repeatedly.
  std::stop_token token() const { return get_within_guard(token_); }
  bool ended() const { return ended_; }

 private:
  std::promise<std::stop_token> token_promise_;
  // Initialised from `token_promise_`, so it must stay declared after it.
  std::shared_future<std::stop_token> token_ = token_promise_.get_future().share();
  std::atomic<bool> ended_{false};
};

// Owns copies of the text, because the sink receives views that need not outlive the call.
struct Captured {
  logging::Level level;
  std::string name;
  std::string message;
};

class ThreadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level and sink belong to the whole process, so both are saved here and put back in
    // `TearDown()`.
    previous_level_ = logging::level();
    // Level 3 lets through both the refusal warning (3) and the failure error (4).
    logging::set_level(logging::Level{3});
    previous_sink_ = logging::set_sink(
        [this](logging::Level level, std::string_view name, std::string_view msg) {
          // Failures are logged from daemon threads while the test reads the entries, hence the
          // lock. A refusal arrives here with the manager's own mutex held, so this sink must not
          // call into a manager.
          const std::lock_guard lock(log_mutex_);
          log_.push_back({level, std::string(name), std::string(msg)});
          logged_.notify_all();
        });
  }
  void TearDown() override {
    // The sink captured `this` and must be gone before the fixture is. Managers local to a test
    // body have already joined their daemons by now.
    logging::set_sink(std::move(previous_sink_));
    logging::set_level(previous_level_);
  }

  std::vector<Captured> log() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }
  // On timeout this returns whatever has arrived, so callers still have to check the size.
  std::vector<Captured> wait_for_log_entries(std::size_t count) {
    std::unique_lock lock(log_mutex_);
    logged_.wait_for(lock, kGuard, [&] { return log_.size() >= count; });
    return log_;
  }

 private:
  std::mutex log_mutex_;
  std::condition_variable logged_;
  std::vector<Captured> log_;
  logging::Sink previous_sink_;
  logging::Level previous_level_{};
};

using ThreadManagerDeathTest = ThreadManagerTest;

TEST_F(ThreadManagerTest, IdsCountUpFromOneAndAreNeverReused) {
  Parked parked[4];
  ThreadManager manager;
  std::vector<DaemonHandle> handles;
  // Growth of the vector moves the handles; moved-from ones are empty, so their destruction stops
  // nothing.
  for (int i = 0; i < 3; ++i) handles.push_back(manager.add_daemon("d", parked[i].body()));

  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handles[i].manager, &manager);
    EXPECT_EQ(handles[i].id, i + 1);
  }
  EXPECT_EQ(manager.daemon_count(), 3u);

  // Runs `stop_by_id(2)`, which joins before it returns; the flag can be checked on the next line
  // without waiting.
  handles[1] = DaemonHandle();  // assigning an empty handle stops the daemon
  EXPECT_TRUE(parked[1].ended());
  EXPECT_EQ(manager.daemon_count(), 2u);

  handles.push_back(manager.add_daemon("d", parked[3].body()));
  // Two records remain, yet the counter already stands at 4, so the freed id 2 is not handed out
  // again.
  EXPECT_EQ(handles.back().id, 4u);
  EXPECT_EQ(manager.daemon_count(), 3u);
}

TEST_F(ThreadManagerTest, FailedThreadStartUsesUpItsId) {
  Parked first;
  Parked second;
  ThreadManager manager;
  DaemonHandle a = manager.add_daemon("a", first.body());
  ASSERT_EQ(a.id, 1u);

  // A default stack larger than the address space makes thread creation fail.
  pthread_attr_t saved;
  // These defaults apply to each thread the process creates without explicit attributes, so the
  // old ones are saved first and restored before any check that could leave the test.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t{1} << 62);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto sentinel = std::make_shared<int>(0);
  bool threw = false;
  try {
    // Should the thread start after all, this handle stops and joins it at the end of the `try`
    // block and `threw` stays false, which leads to the skip below.
    DaemonHandle doomed =
        manager.add_daemon("doomed", [sentinel](std::stop_token) { *sentinel = 1; });
  } catch (const std::system_error&) {
    threw = true;
  }
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  if (!threw) GTEST_SKIP() << "thread creation did not fail on this system";

  // The count drops back to 1 only when the copies of the lambda held by `start()` and its thread
  // body have been unwound.
  EXPECT_EQ(sentinel.use_count(), 1) << "the function must be destroyed";
  EXPECT_EQ(*sentinel, 0) << "the function must never run";
  EXPECT_EQ(manager.daemon_count(), 1u);
  DaemonHandle b = manager.add_daemon("b", second.body());
  // `a` took 1, and the failed call had advanced the counter past 2 before the thread constructor
  // threw, so `b` gets 3.
  EXPECT_EQ(b.id, 3u);
}

TEST_F(ThreadManagerTest, PersistentDaemonsEndOnlyAtShutdown) {
  Parked persistent;
  Parked owned;
  ThreadManager manager;
  manager.add_persistent_daemon("p", persistent.body());
  DaemonHandle handle = manager.add_daemon("o", owned.body());
  EXPECT_EQ(handle.id, 1u) << "the persistent daemon must use up no id";
  EXPECT_EQ(manager.daemon_count(), 2u);
  // Waits for the persistent daemon to start, so that its token can be watched through the stops
  // below.
  const std::stop_token token = persistent.token();

  struct Case {
    std::size_t id;
    std::size_t count_after;
  };
  // 1 is the owned daemon, which goes; 2 was never handed out.
  for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{2, 1}}) {
    SCOPED_TRACE(c.id);
    manager.stop_by_id(c.id);
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(manager.daemon_count(), c.count_after);
  }
  EXPECT_TRUE(owned.ended());

  manager.shutdown();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(persistent.ended());
  EXPECT_EQ(manager.daemon_count(), 0u);
}

TEST_F(ThreadManagerTest, UnknownIdsChangeNothing) {
  Parked running;
  Parked stopped;
  ThreadManager manager;
  DaemonHandle keep = manager.add_daemon("keep", running.body());
  DaemonHandle gone = manager.add_daemon("gone", stopped.body());
  // Saved first, because the assignment below empties the handle along with its id.
  const auto gone_id = gone.id;
  gone = DaemonHandle();
  const std::stop_token token = running.token();

  struct Case {
    const char* what;
    std::size_t id;
  };
  // With ids 1 and 2 handed out, 3 is the next value of the counter, so this also covers an id
  // that is about to become valid.
  for (const Case& c : {Case{"zero", 0}, Case{"already stopped", gone_id},
                        Case{"never handed out", 3}, Case{"huge", ~std::size_t{0}}}) {
    SCOPED_TRACE(c.what);
    manager.stop_by_id(c.id);
    EXPECT_EQ(manager.daemon_count(), 1u);
    EXPECT_FALSE(token.stop_requested());
  }
}

TEST_F(ThreadManagerTest, FinishedDaemonsStayRegisteredUntilRemoved) {
  // Both promises are used by reference from the daemons. A future can become ready while
  // `set_value()` is still returning, so the promises have to outlive the join.
  std::promise<void> owned_done;
  std::promise<void> persistent_done;
  ThreadManager manager;
  DaemonHandle handle =
      manager.add_daemon("brief", [&](std::stop_token) { owned_done.set_value(); });
  manager.add_persistent_daemon("brief", [&](std::stop_token) { persistent_done.set_value(); });
  ASSERT_EQ(owned_done.get_future().wait_for(kGuard), std::future_status::ready);
  ASSERT_EQ(persistent_done.get_future().wait_for(kGuard), std::future_status::ready);

  // Both functions have finished their work, but a record leaves the registry through a stop or
  // shutdown, not through its thread ending.
  EXPECT_EQ(manager.daemon_count(), 2u);
  manager.stop_by_id(handle.id);
  EXPECT_EQ(manager.daemon_count(), 1u);
  manager.shutdown();
  EXPECT_EQ(manager.daemon_count(), 0u);
}

// Stop requests run the token's callbacks on the requesting thread, so the
// order of the log is the order in which the registry visited the records.
TEST_F(ThreadManagerTest, RemovingTheMiddleDaemonKeepsTheOthersInOrder) {
  Parked parked[3];
  ThreadManager manager;
  std::vector<DaemonHandle> handles;
  for (auto& p : parked) handles.push_back(manager.add_daemon("d", p.body()));

  std::vector<char> stop_order;  // written only on this thread
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  const char labels[3] = {'a', 'b', 'c'};
  for (int i = 0; i < 3; ++i) {
    // `token()` waits for the daemon to start, so each callback is registered before the first
    // stop request. Callbacks run inside `request_stop()`, before the join.
    callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        parked[i].token(), std::function<void()>([&, i] { stop_order.push_back(labels[i]); })));
  }

  manager.stop_by_id(handles[1].id);
  EXPECT_EQ(stop_order, (std::vector<char>{'b'}));
  EXPECT_EQ(manager.daemon_count(), 2u);

  manager.shutdown();
  // Erasing `b` moved `c` up behind `a`, so shutdown asks `a`, then `c`. `b` does not appear twice
  // because its record is gone.
  EXPECT_EQ(stop_order, (std::vector<char>{'b', 'a', 'c'}));
}

// Each daemon, once asked to stop, waits for the other to have been asked too.
// A shutdown that joined one daemon before asking the next would leave the
// first waiting in vain.
TEST_F(ThreadManagerTest, ShutdownAsksEveryDaemonBeforeJoiningAny) {
  std::mutex mutex;
  std::condition_variable seen_changed;
  int seen = 0;
  bool saw_other[2] = {false, false};
  auto daemon = [&](int index) {
    // `index` is copied, since the parameter dies when the factory returns; the shared state lives
    // in the test body and is taken by reference.
    return [&, index](std::stop_token token) {
      park_until_stopped(token);
      std::unique_lock lock(mutex);
      ++seen;
      seen_changed.notify_all();
      // Waiting releases the lock, so the other daemon can raise `seen` from 1 to 2 and wake this
      // one. If it is not asked in time, the guard expires with `seen` at 1 and the result is
      // false.
      saw_other[index] = seen_changed.wait_for(lock, kGuard, [&] { return seen == 2; });
    };
  };
  ThreadManager manager;
  DaemonHandle owned = manager.add_daemon("first", daemon(0));
  manager.add_persistent_daemon("second", daemon(1));

  manager.shutdown();
  // Plain bools suffice: the joins inside `shutdown()` order the daemons' writes before these
  // reads.
  EXPECT_TRUE(saw_other[0]);
  EXPECT_TRUE(saw_other[1]);
  EXPECT_EQ(manager.daemon_count(), 0u);
}

// The join happens outside the registry lock, so a daemon that is winding down
// can still use the manager.
TEST_F(ThreadManagerTest, StoppingDaemonMayCallTheManager) {
  Parked bystander;
  std::size_t count_seen_while_stopping = 0;
  ThreadManager manager;
  DaemonHandle other = manager.add_daemon("bystander", bystander.body());
  DaemonHandle stopping = manager.add_daemon("stopping", [&](std::stop_token token) {
    park_until_stopped(token);
    // Would deadlock if the stopping thread kept the registry lock while joining.
    count_seen_while_stopping = manager.daemon_count();
  });
  stopping = DaemonHandle();
  // Only the bystander is counted, because the record is taken out before the stop is requested.
  EXPECT_EQ(count_seen_while_stopping, 1u);
}

TEST_F(ThreadManagerTest, RefusesAfterShutdownAndLogsOnlyWhenEnabled) {
  struct Case {
    bool persistent;
    bool enabled;
    const char* expected;
  };
  const Case cases[] = {
      {false, true, "ThreadManager: refusing to start daemon 'x' after shutdown"},
      {true, true, "ThreadManager: refusing to start persistent daemon 'x' after shutdown"},
      {false, false, nullptr},
      {true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "persistent=" << c.persistent << " enabled=" << c.enabled);
    // Level 4 filters out the refusal warning, which has level 3.
    logging::set_level(c.enabled ? logging::Level{3} : logging::Level{4});
    // The log keeps growing across the cases, so each one is measured against its own starting
    // size.
    const std::size_t logged_before = log().size();
    Parked earlier;
    ThreadManager manager;
    manager.add_persistent_daemon("earlier", earlier.body());
    manager.shutdown();
    manager.shutdown();  // a second call does nothing
    EXPECT_TRUE(earlier.ended());
    EXPECT_EQ(manager.daemon_count(), 0u);

    auto sentinel = std::make_shared<int>(0);
    // Each call builds a function with its own reference to `sentinel`. Once a refused function is
    // destroyed, only the local reference remains and the count is 1 again.
    const auto function = [&sentinel] { return [sentinel](std::stop_token) { *sentinel = 1; }; };
    if (c.persistent) {
      manager.add_persistent_daemon("x", function());
    } else {
      const DaemonHandle handle = manager.add_daemon("x", function());
      EXPECT_FALSE(handle.live());
      EXPECT_EQ(handle.manager, nullptr);
      EXPECT_EQ(handle.id, 0u);
    }
    EXPECT_EQ(sentinel.use_count(), 1) << "the refused function must be destroyed";
    EXPECT_EQ(*sentinel, 0) << "the refused function must never run";
    EXPECT_EQ(manager.daemon_count(), 0u);

    const auto entries = log();
    if (c.expected == nullptr) {
      EXPECT_EQ(entries.size(), logged_before);
    } else {
      ASSERT_EQ(entries.size(), logged_before + 1);
      EXPECT_EQ(static_cast<int>(entries.back().level), 3);
      EXPECT_EQ(entries.back().name, kSource);
      EXPECT_EQ(entries.back().message, c.expected);
    }
  }
}

TEST_F(ThreadManagerTest, ThrowingDaemonIsLoggedAndItsThreadEndsNormally) {
  struct Case {
    const char* name;
    std::function<void(std::stop_token)> function;
    const char* text;
  };
  // The empty function is not rejected up front: `start()` wraps it in a lambda, so the thread
  // runs and the call throws `std::bad_function_call` inside `run_daemon()`.
  const Case cases[] = {
      {"std-exception", [](std::stop_token) { throw std::runtime_error("sensor unplugged"); },
       "sensor unplugged"},
      {"other-exception", [](std::stop_token) { throw 42; }, "unknown exception"},
      {"empty-function", {}, "bad_function_call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = log().size();
    ThreadManager manager;
    DaemonHandle handle = manager.add_daemon(c.name, c.function);
    // The entry is written on the daemon's thread, possibly after `add_daemon()` has returned, so
    // the test must wait for it.
    const auto entries = wait_for_log_entries(logged_before + 1);
    ASSERT_EQ(entries.size(), logged_before + 1);
    EXPECT_EQ(static_cast<int>(entries.back().level), 4);
    EXPECT_EQ(entries.back().name, kSource);
    EXPECT_NE(entries.back().message.find(std::string("'") + c.name + "'"), std::string::npos)
        << entries.back().message;
    EXPECT_NE(entries.back().message.find(c.text), std::string::npos) << entries.back().message;

    EXPECT_EQ(manager.daemon_count(), 1u) << "the record stays until removed";
    handle = DaemonHandle();
    EXPECT_EQ(manager.daemon_count(), 0u);
  }
}

// Swallowing a forced unwind aborts the process, hence the child process.
TEST_F(ThreadManagerDeathTest, ForcedUnwindPassesThrough) {
  // This style runs the test afresh in a new process instead of continuing from a bare fork, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "0 logged" shows that the unwind was not mistaken for an unknown exception, and "0 left" that
  // the handle could still join the thread. The fixture's sink is installed in the child too.
  EXPECT_EXIT(
      {
        ThreadManager manager;
        DaemonHandle handle =
            manager.add_daemon("quitter", [](std::stop_token) { pthread_exit(nullptr); });
        handle = DaemonHandle();
        std::fprintf(stderr, "joined after pthread_exit, %zu left, %zu logged\n",
                     manager.daemon_count(), log().size());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "joined after pthread_exit, 0 left, 0 logged");
}

TEST_F(ThreadManagerTest, StopByOwnIdFromTheDaemonOnlyRequestsTheStop) {
  struct Seen {
    bool stop_requested = false;
    std::size_t count = 0;
  };
  // The daemon may start before `add_daemon()` has returned its handle, so it receives its id
  // through a promise rather than by reading `handle`.
  std::promise<std::uint64_t> id_promise;
  std::promise<Seen> seen_promise;
  auto seen_future = seen_promise.get_future().share();
  ThreadManager manager;
  DaemonHandle handle = manager.add_daemon("self-stopper", [&](std::stop_token token) {
    const auto own_id = id_promise.get_future().get();
    manager.stop_by_id(own_id);
    seen_promise.set_value({token.stop_requested(), manager.daemon_count()});
  });
  id_promise.set_value(handle.id);

  const Seen seen = get_within_guard(seen_future);
  EXPECT_TRUE(seen.stop_requested);
  EXPECT_EQ(seen.count, 1u) << "the record waits for a stop from outside";
  EXPECT_EQ(manager.daemon_count(), 1u);
  // This stop comes from another thread, so it removes the record and joins. The stop request is
  // repeated, which has no further effect.
  handle = DaemonHandle();
  EXPECT_EQ(manager.daemon_count(), 0u);
}

TEST_F(ThreadManagerTest, ShutdownFromADaemonJoinsAllOthers) {
  struct Seen {
    bool bystanders_ended = false;
    bool own_stop_requested = false;
    std::size_t count = 0;
    bool refused = false;
  };
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent caller" : "owned caller");
    Parked owned_bystander;
    Parked persistent_bystander;
    // Holds the caller back until its registration is complete and any handle has been stored.
    std::latch go(1);
    std::promise<Seen> seen_promise;
    auto seen_future = seen_promise.get_future().share();
    std::atomic<bool> returned{false};
    ThreadManager manager;
    DaemonHandle bystander = manager.add_daemon("owned bystander", owned_bystander.body());
    manager.add_persistent_daemon("persistent bystander", persistent_bystander.body());
    auto caller = [&](std::stop_token token) {
      go.wait();
      manager.shutdown();
      const DaemonHandle refused = manager.add_daemon("late", [](std::stop_token) {});
      // Evaluated after the caller's own `shutdown()`: the bystanders were joined, the request
      // reached the caller's token too, and its record sits in `unjoined`, outside the count.
      seen_promise.set_value({owned_bystander.ended() && persistent_bystander.ended(),
                              token.stop_requested(), manager.daemon_count(), !refused.live()});
      // Set after the promise, so the test's later check depends on the second `shutdown()` having
      // joined this thread.
      returned = true;
    };
    DaemonHandle caller_handle;
    if (persistent) {
      manager.add_persistent_daemon("caller", caller);
    } else {
      caller_handle = manager.add_daemon("caller", caller);
    }
    go.count_down();

    const Seen seen = get_within_guard(seen_future);
    EXPECT_TRUE(seen.bystanders_ended);
    EXPECT_TRUE(seen.own_stop_requested);
    EXPECT_EQ(seen.count, 0u);
    EXPECT_TRUE(seen.refused);
    manager.shutdown();  // joins the caller, which could not join itself
    EXPECT_TRUE(returned);
  }
}

TEST_F(ThreadManagerTest, DestroyingALiveHandleStopsAndJoins) {
  Parked parked;
  ThreadManager manager;
  {
    const DaemonHandle handle = manager.add_daemon("scoped", parked.body());
    EXPECT_TRUE(handle.live());
  }
  EXPECT_TRUE(parked.ended());
  EXPECT_EQ(manager.daemon_count(), 0u);
}

TEST_F(ThreadManagerTest, AssigningALiveHandleStopsTheOldDaemonFirst) {
  Parked old_daemon;
  Parked new_daemon;
  ThreadManager manager;
  DaemonHandle target = manager.add_daemon("old", old_daemon.body());
  DaemonHandle source = manager.add_daemon("new", new_daemon.body());
  const auto new_id = source.id;

  bool new_untouched_when_old_stopped = false;
  const std::stop_token new_token = new_daemon.token();
  // The callback runs on this thread in the middle of the assignment, when the old daemon has been
  // asked to stop but `source` has not been emptied. A plain bool is therefore enough.
  const std::stop_callback on_old_stop(old_daemon.token(), [&] {
    new_untouched_when_old_stopped = !new_token.stop_requested() && source.id == new_id;
  });

  target = std::move(source);
  EXPECT_TRUE(new_untouched_when_old_stopped);
  EXPECT_TRUE(old_daemon.ended());
  EXPECT_FALSE(new_token.stop_requested());
  EXPECT_EQ(target.id, new_id);
  EXPECT_EQ(target.manager, &manager);
  EXPECT_FALSE(source.live());
  EXPECT_EQ(manager.daemon_count(), 1u);
}

TEST_F(ThreadManagerTest, MovingLeavesAnEmptySourceThatStopsNothing) {
  Parked parked;
  ThreadManager manager;
  DaemonHandle moved_into;
  {
    DaemonHandle original = manager.add_daemon("moved", parked.body());
    // The daemon passes from `original` to `constructed` to `moved_into`. The first two die empty
    // at the end of the block, and the daemon must survive that.
    DaemonHandle constructed(std::move(original));
    EXPECT_FALSE(original.live());
    EXPECT_EQ(original.manager, nullptr);
    EXPECT_EQ(original.id, 0u);
    moved_into = std::move(constructed);
    EXPECT_FALSE(constructed.live());
    DaemonHandle& alias = moved_into;
    // Without the identity check in the assignment operator, this would stop the very daemon it is
    // meant to keep.
    moved_into = std::move(alias);  // self-assignment keeps the daemon
  }
  EXPECT_FALSE(parked.token().stop_requested());
  EXPECT_EQ(manager.daemon_count(), 1u);
  EXPECT_TRUE(moved_into.live());
  EXPECT_EQ(moved_into.id, 1u);
}

TEST_F(ThreadManagerTest, InstanceIsOneManagerForAllThreads) {
  std::vector<ThreadManager*> seen(4, nullptr);
  {
    std::vector<std::jthread> callers;
    // Each thread writes only its own slot, and leaving the block joins them all before the slots
    // are read.
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = &ThreadManager::instance(); });
  }
  for (ThreadManager* manager : seen) EXPECT_EQ(manager, &ThreadManager::instance());

  Parked first;
  Parked second;
  DaemonHandle a = ThreadManager::instance().add_daemon("instance a", first.body());
  DaemonHandle b = ThreadManager::instance().add_daemon("instance b", second.body());
  EXPECT_EQ(a.manager, &ThreadManager::instance());
  // Compared relative to `a`, because the process-wide counter keeps running across tests in the
  // same process.
  EXPECT_EQ(b.id, a.id + 1);
  // The shared manager outlives this test while the `Parked` objects do not, so both daemons must
  // be joined before the end of the body.
  a = DaemonHandle();
  b = DaemonHandle();
  EXPECT_TRUE(first.ended());
  EXPECT_TRUE(second.ended());
}

// Concurrent adds racing a shutdown: every accepted daemon is joined by it,
// every later one is refused.
TEST_F(ThreadManagerTest, ShutdownRacingAddsLeavesNoDaemonBehind) {
  logging::set_level(logging::Level{4});  // silence the expected refusals
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::mutex mutex;
  std::condition_variable progress;
  ThreadManager manager;
  // One vector per adder thread, so the handles need no lock of their own.
  std::vector<std::vector<DaemonHandle>> accepted(3);
  std::set<std::uint64_t> ids;
  {
    std::vector<std::jthread> adders;
    for (auto& mine : accepted) {
      adders.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          DaemonHandle handle = manager.add_daemon("racer", [&](std::stop_token token) {
            {
              const std::lock_guard lock(mutex);
              // Raised under the mutex although it is atomic; otherwise the notification could
              // fall between the waiter's check and its sleep and be lost.
              ++started;
            }
            progress.notify_all();
            park_until_stopped(token);
            ++ended;
          });
          // An empty handle means the shutdown came first. Since a manager stays shut down,
          // further attempts would be refused as well.
          if (!handle.live()) break;
          mine.push_back(std::move(handle));
          (void)manager.daemon_count();  // readers racing the writers
        }
      });
    }
    {
      std::unique_lock lock(mutex);
      // Six of at most 60 daemons must be running first, so the shutdown has accepted daemons to
      // join while adders may still be at work.
      progress.wait_for(lock, kGuard, [&] { return started >= 6; });
    }
    manager.shutdown();
  }
  std::size_t total = 0;
  for (const auto& mine : accepted) {
    total += mine.size();
    for (const auto& handle : mine) ids.insert(handle.id);
  }
  EXPECT_EQ(ids.size(), total) << "ids must be unique";
  // The adders have been joined, so `total` is final. Equality shows that `shutdown()` waited for
  // each accepted daemon, since the handles are still live and have stopped nothing.
  EXPECT_EQ(ended.load(), static_cast<int>(total));
  EXPECT_EQ(manager.daemon_count(), 0u);
}

// At exit the process-wide manager stops and joins what is still registered,
// also when a daemon itself calls exit() and so runs the destructor on its own
// thread.
TEST_F(ThreadManagerDeathTest, ExitJoinsRemainingDaemons) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool exit_from_daemon : {false, true}) {
    SCOPED_TRACE(exit_from_daemon ? "exit from a daemon" : "exit from main");
    // The message proves that exit waited for the lingering daemon. In the second case main blocks
    // on a latch nobody counts down, so the daemon's `exit()` ends the process; its own thread
    // cannot be joined there and is detached by the destructor.
    EXPECT_EXIT(
        {
          ThreadManager::instance().add_persistent_daemon("lingering", [](std::stop_token token) {
            park_until_stopped(token);
            std::fprintf(stderr, "lingering daemon stopped\n");
          });
          if (exit_from_daemon) {
            ThreadManager::instance().add_persistent_daemon("exiter",
                                                            [](std::stop_token) { std::exit(0); });
            std::latch(1).wait();
          }
          std::exit(0);
        },
        testing::ExitedWithCode(0), "lingering daemon stopped");
  }
}

}  // namespace
