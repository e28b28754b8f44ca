// A program that logs a few events and ends at once, as short tools do: `short_logger COUNT return|exit`
// raises COUNT events, then returns from main or calls exit. It never asks for them to be written.

#include <cstdlib>
#include <string>

#include <qz/log/log.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  for (int event = 0, count = std::stoi(argv[1]); event < count; ++event) {
    QZ::Log::info("test", "short", std::to_string(event).c_str());
  }
  if (std::string(argv[2]) == "exit") std::exit(0);
  return 0;
}
