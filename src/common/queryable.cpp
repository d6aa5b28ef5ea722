/*
 * Holds query results as columns of text chunks and converts them to rows and back on demand.
 * Cells arrive by chunk or singly, and both paths keep firsts_ parallel to chunks_, which locate
 * needs to find a row. ResultRows builds the form it lacks from the one it holds and caches it;
 * mutable access to the rows drops the columns, so references to them end there.
 */
#include "common/queryable.h"

#include <algorithm>

namespace vq9 {

void ResultColumn::append(Chunk chunk) {
  if (chunk.ends.empty()) return;
  if (!chunk.missing.empty() && chunk.missing.size() != chunk.ends.size())
    throw std::logic_error("result chunk: missing flags do not match its cells");
  firsts_.push_back(rows_);
  rows_ += chunk.ends.size();
  chunks_.push_back(std::move(chunk));
}

void ResultColumn::add(const Cell& cell) {
  // A refused add leaves the chunk unchanged, so the cell can go into a new one. A missing cell
  // adds no text and opens a chunk only when there is none.
  if (chunks_.empty() || (cell && !chunks_.back().add(*cell))) {
    firsts_.push_back(rows_);
    chunks_.emplace_back();
    if (cell) chunks_.back().add(*cell);
  }
  if (!cell) chunks_.back().add_missing();
  ++rows_;
}

std::pair<size_t, size_t> ResultColumn::locate(size_t row) const {
  if (row >= rows_) throw std::out_of_range("result row " + std::to_string(row) + " out of range");
  // With firsts_ {0, 3, 5}, row 4 gives upper bound 2, so chunk 1, index 1.
  const size_t k = static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), row) - firsts_.begin()) - 1;
  return {k, row - firsts_[k]};
}

bool ResultColumn::operator==(const ResultColumn& o) const {
  if (rows_ != o.rows_) return false;
  for (size_t r = 0; r < rows_; ++r)
    if (missing(r) != o.missing(r) || text(r) != o.text(r)) return false;
  return true;
}

ResultRows::ResultRows(std::vector<ResultColumn> columns, size_t nrows)
    : rows_(std::nullopt), columns_(std::move(columns)), nrows_(nrows) {
  for (const ResultColumn& c : *columns_)
    if (c.size() != nrows) throw std::logic_error("result columns differ in length");
}

size_t ResultRows::width() const {
  if (columns_) return columns_->size();
  return rows_->empty() ? 0 : rows_->front().size();
}

Row ResultRows::row(size_t i) const {
  if (rows_) return rows_->at(i);
  if (i >= nrows_) throw std::out_of_range("result row " + std::to_string(i) + " out of range");
  Row row;
  row.reserve(columns_->size());
  for (const ResultColumn& c : *columns_) row.push_back(c.cell(i));
  return row;
}

const std::vector<ResultColumn>& ResultRows::columns() const {
  if (columns_) return *columns_;
  const size_t w = width();
  std::vector<ResultColumn> cols(w);
  for (const Row& row : *rows_) {
    if (row.size() != w) throw std::logic_error("result rows differ in width");
    for (size_t c = 0; c < w; ++c) cols[c].add(row[c]);
  }
  // nrows_ can stay as it is, since size() counts rows_ while that is held.
  columns_ = std::move(cols);
  return *columns_;
}

const std::vector<Row>& ResultRows::vec() const {
  if (rows_) return *rows_;
  // Sized by nrows_, so a result without columns still yields its empty rows.
  std::vector<Row> rows(nrows_);
  for (Row& row : rows) row.reserve(columns_->size());
  for (const ResultColumn& col : *columns_) {
    size_t r = 0;
    for (const ResultColumn::Chunk& ch : col.chunks())
      for (size_t i = 0; i < ch.size(); ++i, ++r) {
        if (ch.missing_at(i))
          rows[r].emplace_back(std::nullopt);
        else
          rows[r].emplace_back(std::string(ch.text_at(i)));
      }
  }
  rows_ = std::move(rows);
  return *rows_;
}

std::vector<Row>& ResultRows::vec() {
  // The cast selects the const overload; a plain call would recurse into this one.
  const_cast<const ResultRows*>(this)->vec();
  // The rows may change from here on: the column-wise form is rebuilt from
  // them when asked for.
  columns_.reset();
  return *rows_;
}

bool operator==(const ResultRows& a, const ResultRows& b) {
  if (a.size() != b.size()) return false;
  // Two empty results are equal whatever their columns.
  if (a.size() == 0) return true;
  if (!a.rows_ && !b.rows_) return *a.columns_ == *b.columns_;
  return a.vec() == b.vec();
}

}  // namespace vq9
