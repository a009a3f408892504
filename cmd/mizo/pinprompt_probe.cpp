// A test program around the PIN prompt of the tools: run in a terminal (the
// tmux tests), it writes its process id to RESULT.pid, asks for the PIN as
// the tools do without --pin-stdin, and writes "pin=<text>\n" to RESULT
// (never to the terminal, whose screen the tests read).
#include <unistd.h>

#include <fstream>
#include <string>

#include "cmd/mizo/tools/cardtool.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string result = argv[1];
  std::ofstream(result + ".pid") << ::getpid() << "\n";
  const std::string pin = mizo::cmd::PromptPIN(false);
  std::ofstream(result + ".tmp") << "pin=" << pin << "\n";
  return std::rename((result + ".tmp").c_str(), result.c_str()) == 0 ? 0 : 1;
}
