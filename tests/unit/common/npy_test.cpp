// The shared ".npy" reader: the acceptance rules a dialect switches, and the
// fault each refusal names.
#include "common/npy.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string kind_name(const vq9::NpyFault& f) { return std::to_string(static_cast<int>(f.kind)); }

std::string npy(const std::string& header, const std::string& data) {
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  return out + header + data;
}

// The fault the reader reports, or "ok".
std::string outcome(const std::string& file, const vq9::NpyDialect& d) {
  try {
    vq9::read_npy(file, d);
    return "ok";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(Npy, DialectRulesDecideWhatIsRead) {
  vq9::NpyDialect loose{.message = kind_name};
  vq9::NpyDialect strict{.message = kind_name};
  strict.byte_order_required = true;
  strict.text_after_header = true;
  strict.max_dimensions = 2;
  strict.max_dimension = 5;
  strict.max_elements = 4;
  const std::string one(8, '\0');
  auto k = [](vq9::NpyFault::Kind kind) { return std::to_string(static_cast<int>(kind)); };
  struct Case {
    std::string file, loose, strict;
  };
  const Case cases[] = {
      {npy("{'descr': 'i8', 'fortran_order': False, 'shape': (1,), }", one), "ok", k(vq9::NpyFault::UnsupportedType)},
      {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1,), } x", one), k(vq9::NpyFault::TextAfterHeader),
       "ok"},
      {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1L,), }", one), k(vq9::NpyFault::ShapeEnd),
       k(vq9::NpyFault::ShapeEnd)},
      {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1, 1, 1), }", one), "ok",
       k(vq9::NpyFault::TooManyDimensions)},
      {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (6, 0), }", ""), "ok",
       k(vq9::NpyFault::DimensionTooLarge)},
      {npy("{'descr': '<i1', 'fortran_order': False, 'shape': (5,), }", std::string(5, '\0')), "ok",
       k(vq9::NpyFault::TooLarge)},
      {npy("{'descr': '<i8', 'fortran_order': False, 'shape': (18446744073709551616,), }", ""),
       k(vq9::NpyFault::DimensionTooLarge), k(vq9::NpyFault::DimensionTooLarge)},
      {npy("{'descr': [('a', '<i8')], 'fortran_order': False, 'shape': (1,), }", one), k(vq9::NpyFault::StructuredType),
       k(vq9::NpyFault::StructuredType)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.file, loose), c.loose) << c.file;
    EXPECT_EQ(outcome(c.file, strict), c.strict) << c.file;
  }
  vq9::NpyDialect old = loose;
  old.long_suffix = true;
  EXPECT_EQ(outcome(npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1L,), }", one), old), "ok");
}

TEST(Npy, WrittenFilesReadBackInEveryElementType) {
  const std::vector<int64_t> values = {0, 1, 2, 3, 4, 5};
  const std::span<const int64_t> chunk(values);
  for (auto type : {vq9::NpyInt::U8, vq9::NpyInt::I8, vq9::NpyInt::U16, vq9::NpyInt::I16, vq9::NpyInt::U32,
                    vq9::NpyInt::I32, vq9::NpyInt::I64}) {
    const vq9::Bytes file = vq9::write_npy({2, 3}, std::span(&chunk, 1), type);
    const size_t header_len = static_cast<uint8_t>(file[8]) | static_cast<size_t>(static_cast<uint8_t>(file[9])) << 8;
    EXPECT_EQ((10 + header_len) % 64, 0u);  // the data starts on a 64-byte boundary
    const vq9::NpyArray a = vq9::read_npy(file, vq9::NpyDialect{.message = kind_name});
    EXPECT_EQ(a.shape, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(a.values, values);
  }
}

}  // namespace
