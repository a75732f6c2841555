// Push-to-talk on a real X server: real input from xdotool (XTEST) while another X client has the
// focus. Runs inside tests/support/desktop-session.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_input.hpp"
#include "platform/xinput/session_input_hook.hpp"
#include "platform/xinput/xinput_hook.hpp"
#include "ptt/push_to_talk.hpp"

namespace palvorn {
namespace {

using testing::PageEvent;
using testing::RecordingPage;

// The key-window program as a child process; its report lines are collected as they come.
class KeyWindow {
 public:
  KeyWindow() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execl(PALVORN_KEY_WINDOW, PALVORN_KEY_WINDOW, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      FILE* from = fdopen(fd, "r");
      char buf[256];
      while (std::fgets(buf, sizeof buf, from)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
      }
      std::fclose(from);
    });
  }
  ~KeyWindow() {
    close(to_child_);  // the program ends when its stdin closes
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reader_.join();
  }
  // Waits for a line starting with `prefix`; the X round trips behind each line take
  // milliseconds, 10 s leaves room for a loaded machine.
  bool wait_for(const std::string& prefix, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::size_t(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.rfind(prefix, 0) == 0;
             })) >= count;
    });
  }
  std::string window_id() {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.rfind("ready ", 0) == 0) return l.substr(6);
    return "";
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

std::vector<std::string> texts(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + " " + e.data.dump());
  return out;
}

std::string event(const std::string& code, bool down) {
  return "ptt {\"code\":\"" + code + "\",\"down\":" + (down ? "true" : "false") + "}";
}

class PttDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window.wait_for("ready")) << "the key window did not get the focus";
    // Side buttons go to the window under the pointer.
    xdotool("mousemove --window " + window.window_id() + " 50 50");
  }
  KeyWindow window;
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<PushToTalk> ptt = std::make_shared<PushToTalk>(std::make_shared<XInputHook>(), page);
};

TEST_F(PttDesktop, KeyPressAndReleaseReachThePageAndTheFocusedWindow) {
  ASSERT_EQ(set_push_to_talk(ptt, "KeyV").value_or("?"), "null");
  xdotool("keydown v");
  xdotool("keyup v");
  ASSERT_EQ(page->wait_for(2).size(), 2u);
  // Something that must not count, then V again: the third event is V's.
  xdotool("keydown b keyup b keydown v");
  EXPECT_EQ(texts(page->wait_for(3)),
            (std::vector<std::string>{event("KeyV", true), event("KeyV", false), event("KeyV", true)}));
  xdotool("keyup v");
  // The focused program still got every key: X keycode 55 is V (Linux key 47 + 8).
  EXPECT_TRUE(window.wait_for("key press 55", 2));
  EXPECT_TRUE(window.wait_for("key release 55", 2));
  EXPECT_TRUE(window.wait_for("key press 56", 1));
}

TEST_F(PttDesktop, HeldKeyGivesOneDown) {
  ASSERT_TRUE(set_push_to_talk(ptt, "KeyV").ok());
  xdotool("keydown v keydown v keydown v");
  xdotool("keyup v");
  ASSERT_EQ(page->wait_for(2).size(), 2u);
  xdotool("keydown v");  // sentinel: had the repeats counted, it would not be third
  EXPECT_EQ(texts(page->wait_for(3)),
            (std::vector<std::string>{event("KeyV", true), event("KeyV", false), event("KeyV", true)}));
  xdotool("keyup v");
}

// Each code against the key it must be told apart from: the other key first, then its own. Keys
// are sent by X keycode (Linux key + 8): given a modifier's name, xdotool presses the left one too.
TEST_F(PttDesktop, LeftAndRightAndKeypadKeysAreToldApart) {
  struct Case {
    const char* code;
    const char* other;
    const char* own;
  };
  const char* shift_left = "50";
  const char* shift_right = "62";
  const char* control_left = "37";
  const char* control_right = "105";
  const char* enter = "36";
  const char* numpad_enter = "104";
  for (const Case& c :
       {Case{"ShiftRight", shift_left, shift_right}, Case{"ShiftLeft", shift_right, shift_left},
        Case{"ControlRight", control_left, control_right}, Case{"ControlLeft", control_right, control_left},
        Case{"NumpadEnter", enter, numpad_enter}, Case{"Enter", numpad_enter, enter}}) {
    const std::size_t before = page->events().size();
    ASSERT_TRUE(set_push_to_talk(ptt, std::string(c.code)).ok()) << c.code;
    xdotool(std::string("keydown ") + c.other + " keyup " + c.other + " keydown " + c.own + " keyup " +
            c.own);
    auto events = texts(page->wait_for(before + 2));
    ASSERT_EQ(events.size(), before + 2) << c.code << " " << ::testing::PrintToString(events);
    EXPECT_EQ(events[before], event(c.code, true)) << c.code;
    EXPECT_EQ(events[before + 1], event(c.code, false)) << c.code;
  }
}

TEST_F(PttDesktop, Mouse4IsTheSecondSideButton) {
  ASSERT_TRUE(set_push_to_talk(ptt, "Mouse4").ok());
  xdotool("mousedown 8 mouseup 8 mousedown 9 mouseup 9");
  ASSERT_EQ(page->wait_for(2).size(), 2u);
  xdotool("mousedown 8 mouseup 8 mousedown 9");  // sentinel, as above
  EXPECT_EQ(texts(page->wait_for(3)),
            (std::vector<std::string>{event("Mouse4", true), event("Mouse4", false), event("Mouse4", true)}));
  xdotool("mouseup 9");
  EXPECT_TRUE(window.wait_for("button press 9", 2));
  EXPECT_TRUE(window.wait_for("button release 9", 2));
  EXPECT_TRUE(window.wait_for("button press 8", 2));
}

TEST_F(PttDesktop, RebindWhileHeldReleasesTheOldCodeFirst) {
  ASSERT_TRUE(set_push_to_talk(ptt, "KeyV").ok());
  xdotool("keydown v");
  ASSERT_EQ(page->wait_for(1).size(), 1u);
  ASSERT_TRUE(set_push_to_talk(ptt, "KeyB").ok());
  xdotool("keyup v keydown v keyup v keydown b");
  EXPECT_EQ(texts(page->wait_for(3)),
            (std::vector<std::string>{event("KeyV", true), event("KeyV", false), event("KeyB", true)}));
  xdotool("keyup b");
}

TEST_F(PttDesktop, UnbindStopsTheEvents) {
  ASSERT_TRUE(set_push_to_talk(ptt, "KeyV").ok());
  ASSERT_TRUE(set_push_to_talk(ptt, std::nullopt).ok());
  xdotool("keydown v keyup v");
  ASSERT_TRUE(window.wait_for("key release 55"));
  // Bound again, the first event is the new press, not one left over from the unbound time.
  ASSERT_TRUE(set_push_to_talk(ptt, "KeyB").ok());
  xdotool("keydown b keyup b");
  EXPECT_EQ(texts(page->wait_for(2)), (std::vector<std::string>{event("KeyB", true), event("KeyB", false)}));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A replaced hook thread ends on its own and closes its X connection and wake-up descriptor.
TEST_F(PttDesktop, ReplacedHookThreadsCloseTheirConnections) {
  ASSERT_TRUE(set_push_to_talk(ptt, "KeyV").ok());
  const std::size_t bound = open_descriptors();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(set_push_to_talk(ptt, "KeyB").ok());
    ASSERT_TRUE(set_push_to_talk(ptt, "KeyV").ok());
  }
  // The old threads leave asynchronously; each needs one wake-up and one return from poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_descriptors() > bound && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(open_descriptors(), bound);
  // The last binding still works.
  xdotool("keydown v keyup v");
  EXPECT_EQ(texts(page->wait_for(2)), (std::vector<std::string>{event("KeyV", true), event("KeyV", false)}));
}

TEST(PttNoDisplay, BindingAnswersHookFailed) {
  // A display number whose socket does not exist: nothing answers there.
  struct stat st;
  ASSERT_NE(stat("/tmp/.X11-unix/X64999", &st), 0);
  auto page = std::make_shared<RecordingPage>();
  PushToTalk ptt(std::make_shared<XInputHook>(":64999"), page);
  auto answer = ptt.set_push_to_talk("KeyV");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "hook_failed");
}

TEST(PttSession, WaylandOrNoDisplayGetsNoHook) {
  struct Case {
    SessionEnvironment env;
    bool works;
  };
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  for (const Case& c : {Case{{"wayland", "", display}, false}, Case{{"", "wayland-0", display}, false},
                        Case{{"x11", "", ""}, false}, Case{{"x11", "", display}, true}}) {
    PushToTalk ptt(make_session_input_hook(c.env), std::make_shared<RecordingPage>());
    auto answer = ptt.set_push_to_talk("KeyV");
    EXPECT_EQ(answer.ok(), c.works) << c.env.xdg_session_type << "|" << c.env.wayland_display << "|"
                                    << c.env.display;
    if (!c.works) {
      EXPECT_EQ(answer.error(), "hook_failed");
    }
  }
}

}  // namespace
}  // namespace palvorn
