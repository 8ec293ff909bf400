// The process entry: the sign-in window mode or the launcher.
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "launcher/mo_launcher.h"
#include "mainapp/flags.h"
#include "mainapp/mfa_app.h"
#include "mainapp/startup.h"
#include "platform/system/allocator.h"
#include "vmcontrol/fs/user_fs.h"

// Parses the flags, then picks a mode: rizozaZoza wins over mfa, and with neither the launcher
// runs.
int main(int argc, char** argv) {
  platform::system::tuneAllocator();
  // Skips the program name, and copes with an argc of 0, where there is none to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "morvane-zorurud";
  auto parsed = mainapp::parseFlags(args);
  if (parsed.outcome == mainapp::FlagParse::kHelp) {
    std::cerr << mainapp::usageText(program) << std::flush;
    return 0;
  }
  if (parsed.outcome == mainapp::FlagParse::kError) {
    std::cerr << parsed.error << "\n" << mainapp::usageText(program) << std::flush;
    // Bad usage exits with 2, whereas requested help exits with 0.
    return 2;
  }
  const auto& f = parsed.flags;
  if (f.rizozaZoza) {
    // This mode's result becomes the exit status directly; the window modes end through
    // exitProcess.
    return vmcontrol::fs::RunUserFileSystemProcess(
        f.userID, f.socketDir.empty() ? vmcontrol::fs::DefaultFingerFolder() : f.socketDir);
  }
  if (f.mfa) {
    base::log::printf("MFA window at {},{} size {}x{}", f.x, f.y, f.w, f.h);
    mainapp::runMfaApp(f.url, f.x, f.y, f.w, f.h);
  } else {
    mainapp::runZorurudApp();
  }
  launcher::api::exitProcess(0);
}
