// registry-standin: the image registry stand-in as a program, for running the
// controller beside it on one machine. It serves until it is killed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "standin.h"
#include "utils/flag/flags.h"

int main(int argc, char** argv) {
  using namespace kopa;
  utils::flag::FlagSet flags("registry-standin", utils::flag::ExitOnError);
  std::string listen;
  std::string cataloguePath;
  flags.StringVar(&listen, "listen", "127.0.0.1:5001", "address to listen on (host:port)");
  flags.StringVar(&cataloguePath, "catalogue", "", "JSON catalogue of templates, groups and resources");
  (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

  std::string catalogue = "{}";
  if (!cataloguePath.empty()) {
    std::ifstream in(cataloguePath);
    if (!in) {
      std::fprintf(stderr, "registry-standin: cannot read %s\n", cataloguePath.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    catalogue = text.str();
  }
  auto standin = tools::registry_standin::RegistryStandin::Start(listen, catalogue);
  if (!standin.ok()) {
    std::fprintf(stderr, "registry-standin: %s\n", standin.error().Message().c_str());
    return 1;
  }
  std::printf("registry stand-in serving on %s\n", (*standin)->Url().c_str());
  // stdout is fully buffered when it goes to a pipe or a file; without the flush a script waiting
  // for this line would not see it while the program sits in sigwait.
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
