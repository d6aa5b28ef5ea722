// The subcommand table: every word the parser offers is dispatched, a word
// with nothing behind it is an error, and the engine doors report a missing
// engine.
#include "cli/subcommands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/errors.h"
#include "cli/parser.h"

namespace {

using namespace vq9::cli;

TEST(Subcommands, EveryWordIsParsedAndHasSomethingToRun) {
  ASSERT_FALSE(subcommands().empty());
  for (const Subcommand& s : subcommands()) {
    SCOPED_TRACE(s.word);
    EXPECT_TRUE(s.is_door() || s.run != nullptr);
    EXPECT_EQ(find_subcommand(s.word), &s);
    EXPECT_EQ(is_pass_through(s.word), s.is_door());
    // The parser knows the word: its help is shown and parsing stops with success.
    std::ostringstream help, err;
    ParseOutcome parsed = parse_command_line({s.word, "--help"}, help, err);
    EXPECT_EQ(parsed.kind, ParseOutcome::Exit);
    EXPECT_EQ(parsed.status, vq9::STATUS_OK);
    EXPECT_NE(help.str().find(s.word), std::string::npos);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Subcommands, AnUnknownWordIsAUsageError) {
  std::ostringstream out, err;
  ParseOutcome parsed = parse_command_line({"no-such-word"}, out, err);
  EXPECT_EQ(parsed.kind, ParseOutcome::Exit);
  EXPECT_EQ(parsed.status, vq9::STATUS_REFUSED);
  EXPECT_NE(err.str().find("invalid choice: 'no-such-word'"), std::string::npos);
}

TEST(Subcommands, AWordWithNothingToRunNeverSucceeds) {
  std::ostringstream out, err;
  Args args;
  args.cmd = "no-such-word";
  EXPECT_EQ(dispatch(args, out, err), vq9::STATUS_ERROR);
  EXPECT_NE(err.str().find("no-such-word"), std::string::npos);
}

TEST(Subcommands, DoorWithoutItsEngineNamesTheMissingModule) {
  for (const Subcommand& s : subcommands()) {
    if (!s.is_door() || s.door.entry) continue;
    SCOPED_TRACE(s.word);
    std::ostringstream out, err;
    Args args;
    args.cmd = s.word;
    args.rest = {"anything"};
    EXPECT_EQ(dispatch(args, out, err), vq9::STATUS_ERROR);
    EXPECT_EQ(err.str(), std::string(s.door.missing_prefix) + "No module named '" + s.door.module + "')\n");
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
