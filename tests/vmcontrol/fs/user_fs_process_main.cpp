// The per-user mode of the agent's executable, alone: the tests start it
// with the agent's arguments ("-rizozaZoza -userID NAME [-socketDir DIR]").
#include <string>

#include "vmcontrol/fs/user_fs.h"

int main(int argc, char** argv) {
  std::string user, dir = vmcontrol::fs::DefaultFingerFolder();
  bool mode = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-rizozaZoza") mode = true;
    else if (a == "-userID" && i + 1 < argc) user = argv[++i];
    else if (a == "-socketDir" && i + 1 < argc) dir = argv[++i];
    else return 2;
  }
  if (!mode) return 2;
  return vmcontrol::fs::RunUserFileSystemProcess(user, dir);
}
