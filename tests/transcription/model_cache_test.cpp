/*
 * Checks the two model caches with a fake loader that can be held open or made to fail. The
 * threaded tests follow one pattern: hold the gate, start a load in the background, wait on the
 * latch until it is inside the loader, act on the cache, then release the gate. Ordering comes
 * from latches and promises, not from sleeps, so the results do not depend on thread timing. The
 * loader's call count tells a reused model from a fresh load.
 */
#include "transcription/model_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "log_capture.hpp"

namespace tr = murmurline::transcription;
using namespace std::chrono_literals;

namespace {

struct FakeModel {
  std::string id;
  // Number of the loader call that made this model, starting at 1.
  int serial;
};

// A loader whose loads can be held open and made to fail.
struct FakeLoader {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::promise<void> release;
  std::shared_future<void> gate;
  std::latch* started = nullptr;

  FakeLoader() { open(); }
  void open() {
    // A promise can be fulfilled only once, so each change of state needs a new one. Here it is
    // fulfilled at once and loads pass straight through.
    release = {};
    release.set_value();
    gate = release.get_future().share();
  }
  // Loads started after this block until the test sets a value on release.
  void hold() {
    release = {};
    gate = release.get_future().share();
  }
  tr::ResidentModelCache<FakeModel>::Loader fn() {
    return [this](const std::string& id) -> std::expected<FakeModel, std::string> {
      int n = ++calls;
      // Counts down before waiting, so the test knows that the load has begun while it is still
      // held. The latch is made for a single load.
      if (started) started->count_down();
      gate.wait();
      if (fail) return std::unexpected("No snapshots found in /x/" + id);
      return FakeModel{id, n};
    };
  }
};

TEST(ModelCache, LoadsOnceThenServesTheResidentModel) {
  FakeLoader loader;
  tr::ResidentModelCache<FakeModel> cache(tr::CacheEngine::Tdt, loader.fn());
  auto a = cache.get_resident_model("m1");
  auto b = cache.get_resident_model("m1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loader.calls, 1);

  // Another id replaces the entry; the old id then loads again. The old handle stays valid.
  auto c = cache.get_resident_model("m2");
  EXPECT_EQ((*c)->model.id, "m2");
  EXPECT_EQ(cache.resident_id(), "m2");
  // Loads so far are m1, m2 and m1 again, hence serial 3.
  EXPECT_EQ(cache.get_resident_model("m1").value()->model.serial, 3);
  EXPECT_EQ((*a)->model.id, "m1");
}

TEST(ModelCache, FailedLoadKeepsThePreviousEntry) {
  FakeLoader loader;
  tr::ResidentModelCache<FakeModel> cache(tr::CacheEngine::Tdt, loader.fn());
  ASSERT_TRUE(cache.get_resident_model("m1"));
  loader.fail = true;
  auto r = cache.get_resident_model("m2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No snapshots found in /x/m2");
  // The old entry is replaced only after a successful load, so a failure leaves m1 usable.
  EXPECT_EQ(cache.resident_id(), "m1");
}

TEST(ModelCache, WaitingTooLongGivesStillLoadingWhileTheLoadFinishes) {
  FakeLoader loader;
  tr::ResidentModelCache<FakeModel> cache(tr::CacheEngine::Eou, loader.fn());
  // Short, so that the second caller gives up while the first still holds the load lock.
  cache.set_load_lock_wait(50ms);
  loader.hold();
  std::latch started(1);
  loader.started = &started;
  auto first = std::async(std::launch::async, [&] { return cache.get_resident_model("eou"); });
  started.wait();
  auto second = cache.get_resident_model("eou");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "MODEL_STILL_LOADING: Model is still loading, try again shortly");
  loader.release.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(cache.resident_id(), "eou");
  EXPECT_EQ(loader.calls, 1);
}

TEST(ModelCache, AWaiterInTimeReusesTheModelLoadedMeanwhile) {
  FakeLoader loader;
  tr::ResidentModelCache<FakeModel> cache(tr::CacheEngine::Eou, loader.fn());
  std::promise<void> waiting;
  // Called when a caller starts to wait for the lock. Releasing the gate only after this signal
  // makes sure the second caller really waits and does not just find a finished entry.
  cache.on_load_lock_wait([&] { waiting.set_value(); });
  loader.hold();
  std::latch started(1);
  loader.started = &started;
  auto first = std::async(std::launch::async, [&] { return cache.get_resident_model("eou"); });
  started.wait();
  LogCapture logs;
  auto second = std::async(std::launch::async, [&] { return cache.get_resident_model("eou"); });
  waiting.get_future().wait();
  loader.release.set_value();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loader.calls, 1);
  EXPECT_TRUE(logs.has("[ONNX] EOU cache populated while waiting for load lock - reusing"));
}

TEST(ModelCache, ClearDuringALoadIsRefilledWhenTheLoadEnds) {
  FakeLoader loader;
  tr::ResidentModelCache<FakeModel> cache(tr::CacheEngine::Tdt, loader.fn());
  ASSERT_TRUE(cache.get_resident_model("old"));
  loader.hold();
  std::latch started(1);
  loader.started = &started;
  auto load = std::async(std::launch::async, [&] { return cache.get_resident_model("new"); });
  started.wait();
  // Clearing empties the cache at once but does not cancel the running load, which stores its
  // model when it ends.
  cache.clear();
  EXPECT_EQ(cache.resident_id(), std::nullopt);
  loader.release.set_value();
  ASSERT_TRUE(load.get());
  EXPECT_EQ(cache.resident_id(), "new");
}

// This cache takes no id: the loader runs only when nothing is held, so the second call returns
// the first model.
TEST(SingleModelCache, AnswersWithWhateverItHolds) {
  tr::SingleModelCache<FakeModel> cache;
  int loads = 0;
  auto loader = [&]() -> std::expected<FakeModel, std::string> { return FakeModel{"q", ++loads}; };
  auto a = cache.get_or_load(loader);
  auto b = cache.get_or_load(loader);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loads, 1);
  auto failing = []() -> std::expected<FakeModel, std::string> {
    return std::unexpected(std::string("bad"));
  };
  cache.clear();
  EXPECT_EQ(cache.get_or_load(failing).error().message, "bad");
  // A failed load leaves the cache empty, so a later call can try again.
  EXPECT_EQ(cache.current(), nullptr);
}

}  // namespace
