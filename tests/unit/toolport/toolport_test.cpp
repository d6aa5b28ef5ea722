/*
 * Checks how the tool server names outputs, joins a child's two output streams, keeps paths inside
 * its root folders and reports a failed start. The two free functions are compared with literal
 * tables. Confinement runs against a real folder tree with symbolic links, built anew before each
 * test that needs it and removed after it. The remaining tests construct servers from unusable
 * roots or with a program that does not exist.
 */
#include "servers/toolport/toolport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace toolport {
namespace {

namespace fs = std::filesystem;

TEST(DefaultOutput, ReplacesTheLastExtensionOfTheName) {
  // Just the last dot of the last component counts, and not when nothing but dots stands before
  // it: "..x.y" loses ".y", while ".profile" and "dir.d/notes" keep their whole text and gain the
  // new ending.
  const std::pair<const char*, const char*> cases[] = {
      {"data/sales.csv", "data/sales.vq9"}, {"a.tar.gz", "a.tar.vq9"},     {"notes", "notes.vq9"},
      {".profile", ".profile.vq9"},         {"dir.d/notes", "dir.d/notes.vq9"}, {"..x.y", "..x.vq9"},
      {"/abs/.hidden.txt", "/abs/.hidden.vq9"}, {"x.", "x.vq9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(default_output(in), out) << in;
}

TEST(JoinOutput, StdoutThenStderrTrimmedAtTheEnds) {
  EXPECT_EQ(join_output("rows\n", "# matched 2\n", 0), "rows\n\n# matched 2");
  EXPECT_EQ(join_output("  a  \n", " \n\t", 0), "a");  // blank stderr is dropped
  EXPECT_EQ(join_output("", "", 3), "(exit 3, no output)");
  EXPECT_EQ(join_output("\n", "  \n", 0), "(exit 0, no output)");
  EXPECT_EQ(join_output("", "  only err  \n", 2), "only err");
}

class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that share the temp folder out of each other's trees.
    base_ = fs::temp_directory_path() / ("toolport-test-" + std::to_string(::getpid()));
    fs::create_directories(base_ / "root" / "sub");
    // This sibling's name starts with "root", so a check that compared bare string prefixes would
    // wrongly let it in.
    fs::create_directories(base_ / "rootish");
    fs::create_directory_symlink(base_ / "rootish", base_ / "root" / "out");
    fs::create_directory_symlink(base_ / "root" / "sub", base_ / "root" / "in");
    Settings s;
    s.vq9 = "/bin/false";
    s.roots = {(base_ / "root").string()};
    server_ = std::make_unique<ToolServer>(s);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  std::unique_ptr<ToolServer> server_;
};

TEST_F(Confine, ResolvesLinksAndDotDotBeforeChecking) {
  // Expected paths start from the canonical root because the temp folder may itself be reached
  // through a link.
  const std::string root = fs::canonical(base_ / "root").string();
  const std::string b = base_.string();
  EXPECT_EQ(server_->confine(b + "/root/sub/new.vq9"), root + "/sub/new.vq9");
  EXPECT_EQ(server_->confine(b + "/root/in/x.csv"), root + "/sub/x.csv");
  EXPECT_EQ(server_->confine(b + "/root"), root);
  EXPECT_EQ(server_->confine(b + "/root/sub/../sub/./y"), root + "/sub/y");
  for (const std::string& bad : {b + "/root/out/x.csv", b + "/root/../rootish/x", b + "/rootish/x",
                                b + "/root/sub/../../x", std::string("/etc/passwd"), std::string(""),
                                b + "/root/missing/../../x", b + "/root/missing/../out/x.csv"})
    EXPECT_EQ(server_->confine(bad), std::nullopt) << bad;
}

TEST(ToolServer, RefusesRootsThatAreNotFolders) {
  Settings s;
  s.vq9 = "/bin/false";
  EXPECT_THROW(ToolServer{s}, std::invalid_argument);
  s.roots = {"/nonexistent-root-folder"};
  EXPECT_THROW(ToolServer{s}, std::invalid_argument);
}

}  // namespace
}  // namespace toolport

namespace toolport {
namespace {

TEST(ToolServer, AChildThatCannotStartFailsTheCall) {
  Settings s;
  s.vq9 = "/nonexistent/vq9";
  s.roots = {std::filesystem::temp_directory_path().string()};
  ToolServer server(s);
  const auto file = std::filesystem::temp_directory_path() / ("toolport-start-" + std::to_string(::getpid()));
  // The file exists inside the allowed root, so the missing program is what makes the call fail.
  // The unnamed stream closes at the end of this statement, before the call.
  std::ofstream(file) << "x";
  EXPECT_ANY_THROW(server.vq9_info(file.string()));
  // Through the protocol it is a tool error, not a result text.
  Json call = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
               {"params", {{"name", "vq9_info"}, {"arguments", {{"vq9_path", file.string()}}}}}};
  auto answer = server.handle(call);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["isError"], true);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace toolport
