// A hash map from 64-bit contexts to small values, open addressing with
// linear probing: the coders look a context up once or twice per JSON value,
// where the node-based standard map spends most of the decode time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace docweave {

template <typename V>
class ContextMap {
 public:
  ContextMap() { slots_.resize(16); }

  // The value stored for `key`, or nullptr.
  V* find(uint64_t key) {
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(uint64_t key) const { return const_cast<ContextMap*>(this)->find(key); }

  // The value for `key`, inserting `fresh` when the key is new; the flag
  // says whether it was.
  std::pair<V*, bool> try_emplace(uint64_t key, const V& fresh) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.key = key;
        s.value = fresh;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }

  void assign(uint64_t key, const V& value) {
    auto [v, fresh] = try_emplace(key, value);
    if (!fresh) *v = value;
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key = 0;
    V value{};
    bool used = false;
  };

  size_t mask() const { return slots_.size() - 1; }
  // Contexts include small counters and shifted ids: spread them first.
  size_t home(uint64_t key) const {
    key ^= key >> 29;
    key *= 0xBF58476D1CE4E5B9ULL;
    key ^= key >> 32;
    return static_cast<size_t>(key) & mask();
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) try_emplace(s.key, s.value);
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace docweave
