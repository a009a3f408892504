// PIN entry of the tools: piped and redirected input in process, and the
// hidden prompt in a real terminal (tmux).
#include "cmd/mizo/tools/cardtool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/fs.h"
#include "testing/process.h"

namespace mizo::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pipe holding text, its writing end closed.
struct Piped {
  explicit Piped(std::string_view text) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    fd = fds[0];
  }
  ~Piped() { ::close(fd); }
  std::string Rest() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fd = -1;
};

TEST(PINEntry, LineTrimmedAtBothEndsAndNothingBeyondItRead) {
  struct Case {
    std::string input;
    std::string text;
    std::string err;  // "" for none
    std::string rest;
  } cases[] = {
      {"  12 34 \t\n next", "12 34", "", " next"},
      {"4321\r\n", "4321", "", ""},
      {"4321", "4321", "EOF", ""},
      {"", "", "EOF", ""},
      {"\n", "", "", ""},
      {std::string(MaxPINLine + 10, '1') + "\n", "", "PIN line longer than 4096 bytes", std::string(9, '1') + "\n"},
  };
  for (const Case& c : cases) {
    Piped in(c.input);
    PINLine got = ReadPINLine(in.fd);
    EXPECT_EQ(got.text, c.text) << c.input.substr(0, 20);
    EXPECT_EQ(got.Err ? got.Err.Message() : "", c.err) << c.input.substr(0, 20);
    EXPECT_EQ(in.Rest(), c.rest) << c.input.substr(0, 20);
  }
}

TEST(PINEntry, PromptFromPipeFileAndTerminalLessInput) {
  Piped piped("  8067  \n");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(PromptPIN(true, piped.fd, out), "8067");

  // Standard input redirected from a file, no --pin-stdin: the line that
  // asks for a rerun, and nothing read.
  const fs::path file = fs::temp_directory_path() / ("mizo-pin-" + std::to_string(::getpid()));
  std::ofstream(file) << "8067\n";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsTTY(fd));
  EXPECT_EQ(PromptPIN(false, fd, out), "");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the file was read";
  ::close(fd);
  fs::remove(file);
  std::rewind(out);
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, out);
  EXPECT_EQ(std::string(buf, n), "PIN_REQUIRED: rerun interactively or with --pin-stdin.\n");
  std::fclose(out);

  EXPECT_FALSE(IsTTY(piped.fd));
  EXPECT_FALSE(IsTTY(-1));
}

// ---------------------------------------------------------------------------
// The hidden prompt in a real terminal: a tmux pane running /bin/sh (which
// leaves the terminal's modes alone, unlike a shell with line editing), in
// which the test types the probe's command line, the PIN and the key that
// ends the prompt, and then asks stty how the terminal was left.

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr std::string_view kPIN = "8x6y7z";  // found nowhere else on the screen

class HiddenPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTmux)) {
      if (const char* req = std::getenv("MIZO_REQUIRE_TEST_ENVS"); req != nullptr && std::string_view(req) == "1") {
        GTEST_FAIL() << "tmux is missing (scripts/install-deps installs it)";
      }
      GTEST_SKIP() << "tmux is missing";
    }
    dir_ = fs::temp_directory_path() / ("mizo-tty-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_ = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.string()}, {"TMPDIR", dir_.string()},
            {"TERM", "xterm"},         {"PS1", "$ "},          {"SHELL", "/bin/sh"}};
    ASSERT_TRUE(Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "20", "/bin/sh"}));
  }
  void TearDown() override {
    if (!dir_.empty()) {
      Tmux({"kill-server"});
      fs::remove_all(dir_);
    }
  }

  bool Tmux(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> argv{kTmux, "-S", (dir_ / "tmux.sock").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    mizo::testing::Child c(argv, env_);
    const bool ok = c.started() && c.Wait(10s) == 0;
    if (out != nullptr) *out = c.Out();
    return ok;
  }
  void Type(std::string_view text) { ASSERT_TRUE(Tmux({"send-keys", "-l", std::string(text)})); }
  void Key(std::string_view key) { ASSERT_TRUE(Tmux({"send-keys", std::string(key)})); }
  std::string Screen() {
    std::string out;
    Tmux({"capture-pane", "-p"}, &out);
    return out;
  }
  // Waits until the screen holds text; returns the screen.
  std::string WaitScreen(std::string_view text) {
    std::string s;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      s = Screen();
      if (s.find(text) != std::string::npos) return s;
    }
    ADD_FAILURE() << "screen never showed " << text << ":\n" << s;
    return s;
  }
  std::optional<std::string> WaitFile(const fs::path& p, std::string_view must_hold) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      auto text = base::ReadFile(p.string());
      if (text && text->find(must_hold) != std::string::npos) return *text;
    }
    return std::nullopt;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(HiddenPrompt, EchoOffWhileTypingAndOnAgainAfterEveryEnd) {
  enum class End { Enter, CtrlD, CtrlC, Term };
  struct Case {
    const char* name;
    End end;
    std::optional<std::string> result;  // none: the probe died by the signal
  } cases[] = {
      {"Enter", End::Enter, "pin=" + std::string(kPIN) + "\n"},
      {"Ctrl-D", End::CtrlD, "pin=\n"},
      {"Ctrl-C", End::CtrlC, std::nullopt},
      {"SIGTERM", End::Term, std::nullopt},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // A fresh screen for each round.
    ASSERT_TRUE(Tmux({"send-keys", "-R"}));
    ASSERT_TRUE(Tmux({"clear-history"}));
    const fs::path result = dir_ / ("result" + std::to_string(round));
    Type(std::string(MIZO_PINPROMPT_PROBE) + " " + result.string());
    Key("Enter");
    WaitScreen(PINPrompt.substr(0, PINPrompt.size() - 1));
    if (c.end != End::CtrlD) {
      Type(kPIN);
      auto pid = WaitFile(result.string() + ".pid", "\n");
      ASSERT_TRUE(pid);
      switch (c.end) {
        case End::Enter: Key("Enter"); break;
        case End::CtrlC: Key("C-c"); break;
        default: ::kill(std::stoi(*pid), SIGTERM); break;
      }
    } else {
      Key("C-d");
    }
    if (c.result) {
      EXPECT_EQ(WaitFile(result, "\n"), c.result);
    }
    // How the probe left the terminal, and that the prompt line was ended.
    const fs::path stty = dir_ / ("stty" + std::to_string(round));
    Type("stty -a > " + stty.string() + "; echo stty-done-" + std::to_string(round));
    Key("Enter");
    auto modes = WaitFile(stty, "echo");
    ASSERT_TRUE(modes) << Screen();
    EXPECT_TRUE(std::regex_search(*modes, std::regex("(^|[ ;])echo([ ;]|$)"))) << *modes;
    // An echo of the PIN would have reached the screen before the output
    // of this later command.
    const std::string screen = WaitScreen("stty-done-" + std::to_string(round));
    EXPECT_EQ(screen.find(kPIN), std::string::npos) << screen;
    std::istringstream lines(screen);
    bool prompt_line = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(PINPrompt.substr(0, 10))) {
        prompt_line = true;
        EXPECT_EQ(line, PINPrompt.substr(0, PINPrompt.size() - 1)) << "the prompt's line was not ended:\n" << screen;
      }
    }
    EXPECT_TRUE(prompt_line) << screen;
  }
}

}  // namespace
}  // namespace mizo::cmd
