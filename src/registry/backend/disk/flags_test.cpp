/*
 * Checks the storage path flags on a set of their own, with a foreign flag and -h among the
 * arguments, and compares the printed listing with the one a Go peer gives for the same
 * declarations and arguments.
 */
#include "registry/backend/disk/flags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/go_peer.h"

namespace kopa::disk {
namespace {

TEST(StoragePathFlagsTest, ListedAndParsedBeforeAnyOtherFlag) {
  utils::flag::FlagSet set("kopa-controller", utils::flag::ContinueOnError);
  DeclareFlags(set);
  std::ostringstream out;
  set.SetOutput(&out);
  // The first parse of start-up: only these four are known yet.
  const std::vector<std::string> args = {"-vm-dir-path", "vms", "-listen_addr=:81", "-h"};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(set.Parse(args).Is(utils::flag::ErrHelp()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(vmDirPath, "vms");
  // The unknown flag is recorded by name alone, without dash or value, and does not stop the parse
  // before -h.
  EXPECT_EQ(set.UnknownArgs(), std::vector<std::string>{"listen_addr"});

  nlohmann::json decls = nlohmann::json::array();
  set.VisitAll([&](const utils::flag::Flag& f) {
    // The kind is fixed because DeclareFlags registers only string flags.
    decls.push_back({{"kind", "string"}, {"name", f.Name}, {"default", f.DefValue}, {"usage", f.Usage}});
  });
  nlohmann::json request = {{"name", "kopa-controller"}, {"decls", decls}, {"args", args}};
  auto reply = kopa::testing::CallGoPeer("flag_parse", request.dump());
  ASSERT_TRUE(reply.ok) << reply.out;
  EXPECT_EQ(out.str(), nlohmann::json::parse(reply.out)["output"].get<std::string>());
  EXPECT_NE(out.str().find("-base-path (string)"), std::string::npos);
  EXPECT_NE(out.str().find("(default: \"state_file_dir\")"), std::string::npos);
}

}  // namespace
}  // namespace kopa::disk
