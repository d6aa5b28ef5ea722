#include "common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <set>
#include <string>

#include "common/files.h"
#include "common/shared_library.h"

namespace vq9 {
namespace {

TEST(ErrorCodeTable, EveryCodeOnceInOrderWithItsStatuses) {
  std::set<std::string> names;
  int row = 0;
  for (const ErrorCodeInfo& info : kErrorCodeTable) {
    // The row of a code is found by its value: the table must stay in the
    // order of the enumeration.
    EXPECT_EQ(static_cast<int>(info.code), row) << info.name;
    EXPECT_TRUE(names.insert(info.name).second) << "name twice: " << info.name;
    EXPECT_EQ(&error_code_info(info.code), &info);
    // The statuses the command line documents, and HTTP statuses a client
    // reads as success only for kOk.
    EXPECT_TRUE(info.exit_status >= 0 && info.exit_status <= 4) << info.name;
    EXPECT_EQ(info.exit_status == 0, info.code == ErrorCode::kOk) << info.name;
    EXPECT_EQ(info.http_status / 100 == 2, info.code == ErrorCode::kOk) << info.name;
    EXPECT_TRUE(info.http_status >= 200 && info.http_status <= 599) << info.name;
    ++row;
  }
  EXPECT_EQ(row, static_cast<int>(ErrorCode::kBadInput) + 1);
}

TEST(ErrorCodeTable, DocumentedExitStatuses) {
  struct Case {
    ErrorCode code;
    int exit;
  };
  // The statuses the README documents; a change here is a change of the
  // programs' interface.
  const Case cases[] = {
      {ErrorCode::kOk, 0},          {ErrorCode::kUnavailable, 1}, {ErrorCode::kUnreachable, 1},
      {ErrorCode::kNoTrailer, 1},   {ErrorCode::kNotFound, 1},    {ErrorCode::kUsage, 2},
      {ErrorCode::kCorrupt, 2},     {ErrorCode::kRefused, 2},     {ErrorCode::kUnknownColumn, 2},
      {ErrorCode::kNotQueryable, 3}, {ErrorCode::kBadInput, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_status(c.code), c.exit) << error_code_info(c.code).name;
  EXPECT_EQ(STATUS_REFUSED, 2);
  EXPECT_EQ(STATUS_NOT_QUERYABLE, 3);
  EXPECT_EQ(STATUS_BAD_INPUT, 4);
}

TEST(ErrorCode, EachErrorCarriesTheCodeOfItsFault) {
  EXPECT_EQ(error_code(VQ9Error("bad magic")), ErrorCode::kCorrupt);
  EXPECT_EQ(error_code(KindError("LZMAError", "Corrupt input data")), ErrorCode::kCorrupt);
  EXPECT_EQ(error_code(KindError("MemoryError", "", ErrorCode::kResourceExhausted)), ErrorCode::kResourceExhausted);
  EXPECT_EQ(error_code(KeyError("'meta'")), ErrorCode::kCorrupt);
  EXPECT_EQ(error_code(NamedError("RuntimeError", "x")), ErrorCode::kFailed);
  EXPECT_EQ(error_code(FileError(ENOENT, "in.log")), ErrorCode::kNotFound);
  EXPECT_EQ(error_code(FileError(EACCES, "in.log")), ErrorCode::kPermissionDenied);
  EXPECT_EQ(error_code(FileError(EISDIR, "in.log")), ErrorCode::kIoError);
  EXPECT_EQ(error_code(SameFileError("a", "a")), ErrorCode::kRefused);
  EXPECT_EQ(error_code(LibraryUnavailable("libz.so.1")), ErrorCode::kUnavailable);
  EXPECT_EQ(error_code(std::bad_alloc()), ErrorCode::kResourceExhausted);
  EXPECT_EQ(error_code(std::runtime_error("x")), ErrorCode::kFailed);
  EXPECT_EQ(error_code(std::invalid_argument("x")), ErrorCode::kFailed);
  EXPECT_EQ(Refusal("round trip differs").status(), 2);
  // The kind stays the message's word whatever the code.
  EXPECT_EQ(error_kind_name(SameFileError("a", "a")), "SameFileError");
  EXPECT_EQ(error_kind_name(KindError("LZMAError", "x")), "LZMAError");
}

}  // namespace
}  // namespace vq9
