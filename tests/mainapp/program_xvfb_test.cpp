// The program itself under Xvfb: it starts with its window on a launcher
// port, a second start hands over to it, and a terminate signal ends it
// cleanly after the shutdown post.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"

// The test process's own environment, from which start() takes over a few variables by name.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, because the iterators then
// meet the end at once. Failure messages can therefore call this without checking that the program
// got as far as writing anything.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program in a home folder of its own. Copies started through one Program share that
// folder, and with it the runtime folder and the log, which is what lets a second start meet the
// first. The caller owns each pid from start() and gives it to wait(), which also reaps the child.
class Program {
 public:
  explicit Program(const fs::path& home) : home_(home) {}

  // Builds the environment from nothing, so that settings of the machine running the tests stay
  // out. Both output streams go to out_name below the home folder.
  pid_t start(const std::string& out_name, std::vector<std::string> args = {}) {
    std::vector<std::string> env = {"LOCALAPPDATA=" + home_.string(), "HOME=" + home_.string(),
                                    "USERPROFILE=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                    "TMPDIR=" + (home_ / "tmp").string(), "BROWSER=/bin/true"};
    // The names are matched with their equals sign, so PATH= does not also let through a longer
    // name that begins with PATH. DISPLAY and XAUTHORITY are what the child needs to reach the X
    // server.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      for (const char* keep : {"DISPLAY=", "XAUTHORITY=", "PATH=", "G_DEBUG="})
        if (kv.starts_with(keep)) env.push_back(kv);
    }
    // These pointers lead into the strings of env, so env must be complete before this loop and
    // must outlive the spawn. A null pointer ends the list, as it does for argv below.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = ZORURUD_PROGRAM;
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (home_ / out_name).string();
    // Descriptor 1 has to be opened before it is copied to 2, since the actions run in the order
    // they were added. Sharing one open file keeps both streams from overwriting each other.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The exit code, or -1 when it did not end in time (it is then killed).
  static int wait(pid_t pid, std::chrono::seconds limit) {
    // The steady clock keeps the limit right when the system time is changed.
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      // A death by signal gives 128 plus its number, so an unhandled SIGTERM (15) shows as 143 and
      // cannot pass for a clean exit with 0.
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }

 private:
  fs::path home_;
};

TEST(ProgramTest, StartsHandsOverAndQuitsOnSignal) {
  // The process id keeps test runs at the same time apart; the removal clears what an earlier
  // process with the same id may have left.
  fs::path home = fs::temp_directory_path() / ("zorurud-program-test-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::create_directories(home / "tmp");
  ::chmod((home / "run").c_str(), 0700);
  Program prog(home);
  pid_t first = prog.start("first.out");

  base::http::ClientOptions o;
  // Bounds one request, so a port that accepts but does not answer holds up the scan for about a
  // second. Proxies are left out because the address is the local machine.
  o.timeout = 1000ms;
  o.proxy_from_environment = false;
  base::http::Client client(o);
  // The window is up once the running copy agrees to show it.
  int port = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!port && std::chrono::steady_clock::now() < deadline) {
    // Both loops stop at the first port that answers as expected. The deadline is looked at
    // between rounds, so a round already begun still goes through its ports.
    for (int p = 8080; p <= 8090 && !port; ++p) {
      base::http::ClientRequest show;
      show.method = "POST";
      show.url = "http://127.0.0.1:" + std::to_string(p) + "/zorurud/show";
      auto r = client.send(show);
      // The exact body is compared too, so that another server which answers 200 on one of these
      // ports is not taken for the launcher.
      if (r && r->status == 200 && r->body == R"({"shown":true})") port = p;
    }
    if (!port) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(port, 0) << readFile(home / "first.out");

  // Started after the first copy has answered, with the same home and display, so there is a
  // window to hand over to. Exit code 0 means the handover counted as success.
  pid_t second = prog.start("second.out");
  EXPECT_EQ(Program::wait(second, 30s), 0) << readFile(home / "second.out");
  // Its terminal says where the launch went, whichever way it was handed over.
  EXPECT_NE(readFile(home / "second.out").find("\nMorvane Zorurud is already running; "), std::string::npos)
      << readFile(home / "second.out");
  std::string shot = std::string(ZORURUD_ARTIFACT_DIR) + "/program_screenshot.png";
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  // Waiting comes before reading the log: once the process has ended, its shutdown lines are in
  // the file.
  EXPECT_EQ(Program::wait(first, 30s), 0) << readFile(home / "first.out");

  std::string log = readFile(home / "com.quillonlabs" / "Morvane Zorurud" / "launcher.log");
  // The second copy hands over through the probe, or, when the probe's
  // 400 ms pass first, through the window's single-instance lock.
  EXPECT_TRUE(log.find("Another Morvane Zorurud is already running; asked it to show its window") !=
                  std::string::npos ||
              log.find("Second instance launched") != std::string::npos)
      << log;
  // Each line must be present, but their order in the log is not checked.
  for (const char* line : {"Starting Morvane Zorurud", "Received terminated; quitting",
                           "Shim: POST /zorurud/beforeStop -> 200 (0 bytes)",
                           "Shim: POST /zorurud/stop -> 202 (0 bytes)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  if (!HasFailure()) fs::remove_all(home);  // kept for a look otherwise
}

TEST(ProgramTest, SignInWindowGoesToItsAddress) {
  fs::path home = fs::temp_directory_path() / ("zorurud-mfa-test-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::create_directories(home / "tmp");
  ::chmod((home / "run").c_str(), 0700);

  // The server's handler writes seen while the test reads it, so both hold mu.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Port 0 lets the system pick a free port, which is read back for the address below.
  auto listener = base::http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  base::http::Server server([&](base::http::ResponseWriter& w, base::http::Request& r) {
    {
      std::lock_guard l(mu);
      seen.push_back(r.target);
      cv.notify_all();
    }
    w.headers().set("Content-Type", "text/html");
    (void)w.write("<!doctype html><p>sign in</p>");
  });
  // serve() occupies its thread until server.close() at the end of the test.
  std::thread serving([&] { (void)server.serve(**listener); });

  // The address carries what must not break out of the page's script.
  std::string target = "/signin?next=%3C%2Fscript%3E&a=1";
  std::string url = "http://127.0.0.1:" + std::to_string((*listener)->port()) + target;
  Program prog(home);
  pid_t mfa = prog.start("mfa.out", {"-mfa", "-url=" + url, "-x=60", "-y=70", "-w=420", "-h=356"});
  {
    std::unique_lock l(mu);
    // The predicate covers a request that came before the wait began. This is an EXPECT, not an
    // ASSERT, so that a timeout still reaches the close and join below; destroying a joinable
    // thread would end the whole test process.
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return !seen.empty(); })) << readFile(home / "mfa.out");
    if (!seen.empty()) {
      // The first request must be the address itself, with its percent escapes unchanged. Later
      // requests by the page do not matter.
      EXPECT_EQ(seen.front(), target);
    }
  }
  std::string shot = std::string(ZORURUD_ARTIFACT_DIR) + "/mfa_screenshot.png";
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
  ::kill(mfa, SIGTERM);
  // The exit code is not judged here; the wait makes sure that the output is complete before it is
  // read.
  Program::wait(mfa, 30s);
  EXPECT_NE(readFile(home / "mfa.out").find("MFA window at 60,70 size 420x356"), std::string::npos);
  // The sign-in mode never opens the launcher's folder.
  EXPECT_FALSE(fs::exists(home / "com.quillonlabs"));
  // Closing comes first, because join() would otherwise wait for a serve() that has no reason to
  // return.
  server.close();
  serving.join();
  if (!HasFailure()) fs::remove_all(home);
}

}  // namespace
