// The listing command over a scripted display: order, nulls, and the sound flag.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "share/audio_fakes.hpp"
#include "share/blocking.hpp"

namespace palvorn::share {
namespace {

class OneScreenPort : public testing::EmptySourcePort {
 public:
  bool fail = false;
  std::optional<std::vector<std::optional<Rect>>> monitors() override {
    if (fail) throw std::runtime_error("display went away");
    return std::vector<std::optional<Rect>>{Rect{0, 0, 1280, 800}};
  }
};

TEST(ShareSources, AnswersSortedWithNullsAndTheSoundFlag) {
  // Named values, not temporaries, as the coroutine's arguments (GCC 12 mishandles converted ones).
  std::shared_ptr<SourcePort> port = std::make_shared<OneScreenPort>();
  int evaluated = 0;
  std::function<bool()> counts = [&] { return ++evaluated, true; };
  auto text = rt::wait_on_future(testing::share_sources_text(port, counts, 0));
  EXPECT_EQ(text, R"({"audio":true,"sources":[{"app":"1280 x 800","height":800,"icon":null,"id":"screen:0",)"
                  R"("kind":"screen","name":"Screen 1","thumbnail":null,"width":1280}]})");
  EXPECT_EQ(evaluated, 1);
}

TEST(ShareSources, AFailingSoundFlagIsFalseAndAFailingListRejects) {
  auto one = std::make_shared<OneScreenPort>();
  std::shared_ptr<SourcePort> port = one;
  std::function<bool()> dies = []() -> bool { throw std::runtime_error("probe died"); };
  auto text = rt::wait_on_future(testing::share_sources_text(port, dies, 0));
  EXPECT_EQ(nlohmann::json::parse(text)["audio"], false);

  one->fail = true;
  int evaluated = 0;
  std::function<bool()> counts = [&] { return ++evaluated, true; };
  text = rt::wait_on_future(testing::share_sources_text(port, counts, 0));
  EXPECT_EQ(text, "error: display went away");
  EXPECT_EQ(evaluated, 0);
}

// What the flag's function owns is released once, after the answer: a sound port held by the
// flag, as start-up's is, keeps its count.
TEST(ShareSources, TheSoundFlagsCapturesAreReleasedOnce) {
  std::shared_ptr<SourcePort> port = std::make_shared<OneScreenPort>();
  auto owned = std::make_shared<int>(7);
  std::function<bool()> flag = [owned] { return *owned == 7; };
  for (int i = 0; i < 3; ++i) {
    auto text = rt::wait_on_future(testing::share_sources_text(port, flag, 0));
    EXPECT_EQ(nlohmann::json::parse(text)["audio"], true);
  }
  flag = nullptr;
  // The answer is handed over before the task's frame (and its copy of the flag) is destroyed
  // on the pool thread, so the last copy may go a moment after the wait returns. A leak would
  // keep it for good; a second release would break the count under the sanitizers.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (owned.use_count() > 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(owned.use_count(), 1);
}

// Something whose release waits until it is let go, as the room library's release of a sound
// source can wait on a queue that never drains.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int releasing = 0;
};
struct HangsOnRelease {
  std::shared_ptr<Gate> gate;
  ~HangsOnRelease() {
    std::unique_lock lock(gate->mu);
    ++gate->releasing;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
  }
};

// Releases that hang wait in a place of their own: a listing still answers while as many of them
// as the blocking pool has threads are stuck.
TEST(ShareSources, AnswersWhileReleasesHang) {
  auto gate = std::make_shared<Gate>();
  const unsigned hanging = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < hanging; ++i) {
    auto held = std::make_shared<HangsOnRelease>();
    held->gate = gate;
    release_in_background(std::move(held));
  }
  {
    // At least one has begun (and hangs) before the listing is asked for.
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->releasing > 0; });
  }
  std::shared_ptr<SourcePort> port = std::make_shared<OneScreenPort>();
  std::function<bool()> sound = [] { return false; };
  auto listing = rt::spawn_with_future(testing::share_sources_text(port, sound, 0));
  const bool answered = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(answered) << "the listing waited behind the hanging releases";
  EXPECT_NE(listing.get().find("screen:0"), std::string::npos);
}

}  // namespace
}  // namespace palvorn::share
