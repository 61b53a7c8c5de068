// kopa-controller: the controller of a fleet of Mac hosts running macOS VMs.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kVersion = KOPA_VERSION;

bool IsVersionFlag(std::string_view arg) {
  if (arg.starts_with("--")) arg.remove_prefix(2);
  else if (arg.starts_with("-")) arg.remove_prefix(1);
  else return false;
  return arg == "version" || arg == "version=true" || arg == "version=1";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsVersionFlag(argv[i])) {
      std::printf("Controller version:  %s\n", kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "kopa-controller %s: only -version is available in this build\n", kVersion.data());
  return 1;
}
