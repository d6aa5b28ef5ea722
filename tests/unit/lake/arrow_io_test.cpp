/*
 * Checks that tables survive a trip through the arrow_io writers and readers for Parquet and ORC.
 * The tests start from the same four-row table, write it to memory or to disk, read it back and
 * compare with Arrow's own equality. The last test feeds broken bytes to the readers and expects
 * std::invalid_argument, while a missing file is reported as vq9::FileError.
 */
#include "lake/arrow_io.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// int64, double and string columns, each with a null.
std::shared_ptr<arrow::Table> small_table() {
  arrow::Int64Builder ints;
  arrow::DoubleBuilder doubles;
  arrow::StringBuilder strings;
  // 1LL << 40 does not fit in 32 bits, so a path that narrowed the column to int32 would change
  // the value.
  EXPECT_TRUE(ints.AppendValues({1, -2, 1LL << 40}).ok());
  EXPECT_TRUE(ints.AppendNull().ok());
  EXPECT_TRUE(doubles.AppendValues({0.5, -1e-5, 1e16}).ok());
  EXPECT_TRUE(doubles.AppendNull().ok());
  EXPECT_TRUE(strings.Append("alpha").ok());
  // The null at row 1 and the empty string at row 2 sit side by side because a round trip must
  // keep them apart.
  EXPECT_TRUE(strings.AppendNull().ok());
  EXPECT_TRUE(strings.Append("").ok());
  EXPECT_TRUE(strings.Append("\xc3\xa9t\xc3\xa9").ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("score", arrow::float64()),
                               arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema,
                            {arrow_io::unwrap(ints.Finish(), "ints"), arrow_io::unwrap(doubles.Finish(), "doubles"),
                             arrow_io::unwrap(strings.Finish(), "strings")});
}

TEST(ArrowIo, ParquetRoundTripInMemory) {
  auto table = small_table();
  vq9::Bytes bytes = arrow_io::write_parquet(*table);
  // Stops the test here on short output, since size() - 4 below would wrap around for fewer than
  // four bytes.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
  auto back = arrow_io::read_parquet(bytes);
  ASSERT_TRUE(back->ValidateFull().ok());
  EXPECT_TRUE(back->Equals(*table)) << back->ToString();
  EXPECT_EQ(back->column(0)->null_count(), 1);
  EXPECT_EQ(back->column(2)->null_count(), 1);
}

TEST(ArrowIo, OrcRoundTripInMemory) {
  auto table = small_table();
  vq9::Bytes bytes = arrow_io::write_orc(*table);
  EXPECT_EQ(bytes.substr(0, 3), "ORC");
  auto back = arrow_io::read_orc(bytes);
  ASSERT_TRUE(back->ValidateFull().ok());
  // Comparing schemas first makes a type change print as a short schema instead of a whole table.
  EXPECT_TRUE(back->schema()->Equals(*table->schema(), /*check_metadata=*/false)) << back->schema()->ToString();
  EXPECT_TRUE(back->Equals(*table)) << back->ToString();
  EXPECT_EQ(back->column(1)->null_count(), 1);
}

TEST(ArrowIo, UncompressedOptions) {
  auto table = small_table();
  arrow_io::ParquetOptions parquet;
  parquet.compression = arrow::Compression::UNCOMPRESSED;
  EXPECT_TRUE(arrow_io::read_parquet(arrow_io::write_parquet(*table, parquet))->Equals(*table));
  arrow_io::OrcOptions orc;
  orc.compression = arrow::Compression::UNCOMPRESSED;
  EXPECT_TRUE(arrow_io::read_orc(arrow_io::write_orc(*table, orc))->Equals(*table));
}

TEST(ArrowIo, FilesRoundTrip) {
  auto table = small_table();
  vq9::TempDir dir;
  arrow_io::write_parquet_file(dir.path() / "t.parquet", *table);
  arrow_io::write_orc_file(dir.path() / "t.orc", *table);
  EXPECT_TRUE(arrow_io::read_parquet_file(dir.path() / "t.parquet")->Equals(*table));
  EXPECT_TRUE(arrow_io::read_orc_file(dir.path() / "t.orc")->Equals(*table));
  EXPECT_THROW(arrow_io::read_parquet_file(dir.path() / "missing.parquet"), vq9::FileError);
}

TEST(ArrowIo, DamagedInputIsInvalidArgument) {
  auto table = small_table();
  vq9::Bytes parquet = arrow_io::write_parquet(*table);
  vq9::Bytes orc = arrow_io::write_orc(*table);
  EXPECT_THROW(arrow_io::read_parquet("not a parquet file"), std::invalid_argument);
  // Half of the bytes still begin with PAR1, but the footer, which Parquet keeps at the end, is
  // gone.
  EXPECT_THROW(arrow_io::read_parquet(parquet.substr(0, parquet.size() / 2)), std::invalid_argument);
  EXPECT_THROW(arrow_io::read_orc("not an orc file"), std::invalid_argument);
  // The last byte of an ORC file gives the length of its postscript, so cutting five bytes removes
  // that and the end of the postscript.
  EXPECT_THROW(arrow_io::read_orc(orc.substr(0, orc.size() - 5)), std::invalid_argument);
}

}  // namespace
