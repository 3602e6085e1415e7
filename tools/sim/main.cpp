// nimbrel-sim: simulated Nimbrel adapters for tests and demonstrations (see --help).
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/sim/sim_driver.h"
#include "tools/sim/sim_help.h"

// Turns the arguments into options, then either prints the help or sets up a driver and runs it on
// standard input and output. Exit status: 2 for bad options, 1 for a failed setup, 0 after help,
// otherwise whatever Run returns.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  SimOptions options;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    const std::string text = "nimbrel-sim: " + error + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return 2;
  }
  if (options.bHelp) {
    const std::string_view text = HelpText();
    (void)!write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  // The options are moved into the driver, so bHelp has to be read before this.
  CSimDriver driver(std::move(options));
  if (!driver.Setup(error)) {
    const std::string text = "nimbrel-sim: " + error + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  return driver.Run(STDIN_FILENO, STDOUT_FILENO);
}
