// Byte strings and the ordered stream map shared by every codec and container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq9 {

// Bytes are held one char per byte; text read as ISO-8859-1 is the same bytes.
using Bytes = std::string;
using BytesView = std::string_view;

// A byte buffer that owns its bytes, either a Bytes string handed over or
// an array of a given size whose bytes start out uninitialised, for a reader
// that fills every one of them itself (no zero-fill before it writes over
// them). Move-only.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Adopts `bytes` without copying them.
  ByteBuffer(Bytes&& bytes) : str_(std::move(bytes)), data_(str_.data()), size_(str_.size()) {}  // NOLINT
  // `size` bytes left uninitialised: the caller must write every one of them.
  static ByteBuffer uninitialised(size_t size) {
    ByteBuffer b;
    b.raw_.reset(new char[size == 0 ? 1 : size]);
    b.data_ = b.raw_.get();
    b.size_ = size;
    return b;
  }
  ByteBuffer(ByteBuffer&& o) noexcept { *this = std::move(o); }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this == &o) return *this;
    raw_ = std::move(o.raw_);
    size_ = o.size_;
    if (raw_) {
      str_.clear();
      data_ = raw_.get();
    } else {
      str_ = std::move(o.str_);
      data_ = str_.data();
    }
    o.data_ = o.str_.data();
    o.size_ = 0;
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  BytesView view() const { return BytesView(data_, size_); }
  operator BytesView() const { return view(); }  // NOLINT

 private:
  Bytes str_;
  std::unique_ptr<char[]> raw_;
  char* data_ = str_.data();
  size_t size_ = 0;
};

// Insertion-ordered (name, bytes) pairs with lookup by name. Setting an
// existing name replaces its value and keeps its first position.
class StreamMap {
 public:
  using Entry = std::pair<std::string, Bytes>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  StreamMap() = default;
  StreamMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }

  void set(std::string name, Bytes value) {
    for (auto& e : entries_) {
      if (e.first == name) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const Bytes* find(std::string_view name) const {
    for (const auto& e : entries_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  Bytes* find(std::string_view name) {
    for (auto& e : entries_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  // Throws std::out_of_range naming the stream when it is absent.
  const Bytes& at(std::string_view name) const;
  Bytes& operator[](const std::string& name) {
    if (Bytes* b = find(name)) return *b;
    entries_.emplace_back(name, Bytes());
    return entries_.back().second;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  bool operator==(const StreamMap& other) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace vq9
