#include "common/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vq9 {
namespace {

// A library that is not installed anywhere.
struct AbsentApi {
  static constexpr const char* soname = "libvq9-absent-test.so.0";
  static constexpr const char* user = "the absent-library test";
  decltype(&::strlen) strlen = nullptr;
  void bind(LibraryLoader& l) { l.bind(strlen, "strlen"); }
};

// An installed library asked for a function it does not have.
struct MissingSymbolApi {
  static constexpr const char* soname = "libc.so.6";
  static constexpr const char* user = "the missing-function test";
  decltype(&::strlen) strlen = nullptr;
  decltype(&::strlen) other = nullptr;
  void bind(LibraryLoader& l) {
    l.bind(strlen, "strlen");
    l.bind(other, "vq9_no_such_function");
  }
};

struct LibcApi {
  static constexpr const char* soname = "libc.so.6";
  static constexpr const char* user = "the libc test";
  decltype(&::strlen) strlen = nullptr;
  void bind(LibraryLoader& l) { l.bind(strlen, "strlen"); }
};

// The message of the LibraryUnavailable that `Api`'s table throws, checked
// to be the kind and status a missing module reports.
template <class Api>
std::string unavailable_message() {
  try {
    shared_library<Api>();
  } catch (const LibraryUnavailable& e) {
    EXPECT_EQ(e.kind(), "ModuleNotFoundError");
    EXPECT_EQ(e.status(), STATUS_ERROR);
    EXPECT_EQ(error_kind_name(e), "ModuleNotFoundError");
    return e.what();
  }
  ADD_FAILURE() << "no LibraryUnavailable for " << Api::soname;
  return "";
}

TEST(SharedLibrary, AbsentLibraryFailsNamingIt) {
  EXPECT_FALSE(shared_library_loaded<AbsentApi>());
  const std::string first = unavailable_message<AbsentApi>();
  EXPECT_NE(first.find("libvq9-absent-test.so.0"), std::string::npos) << first;
  EXPECT_NE(first.find("the absent-library test"), std::string::npos) << first;
  // The failure is kept: later calls report it again rather than crash.
  EXPECT_EQ(unavailable_message<AbsentApi>(), first);
}

TEST(SharedLibrary, MissingFunctionFailsNamingIt) {
  EXPECT_FALSE(shared_library_loaded<MissingSymbolApi>());
  const std::string message = unavailable_message<MissingSymbolApi>();
  EXPECT_NE(message.find("vq9_no_such_function"), std::string::npos) << message;
  EXPECT_NE(message.find("libc.so.6"), std::string::npos) << message;
}

TEST(SharedLibrary, LoadedTableCallsTheLibrary) {
  EXPECT_TRUE(shared_library_loaded<LibcApi>());
  const LibcApi& api = shared_library<LibcApi>();
  ASSERT_NE(api.strlen, nullptr);
  EXPECT_EQ(api.strlen("four"), 4u);
  EXPECT_EQ(&shared_library<LibcApi>(), &api);  // filled once
}

}  // namespace
}  // namespace vq9
