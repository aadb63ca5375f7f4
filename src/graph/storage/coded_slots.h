// CodedSlots<E>: one record per slot for records that take few distinct
// values (a connection's record is its type), kept as a small code per slot
// beside a table of the distinct records.
//
// A record type opts in by a `slot_key()` member: records with equal keys
// are equal, and the empty record E{} has key 0 (code 0). A slot the owner
// has vacated (it stores E{} there) may read E{} or any record: the owner
// knows which slots are live (the slot graph by their endpoints). While the
// table holds at most one record besides E{}, no slot takes any byte: every
// slot reads that record (a graph of one connection type). Then a code takes
// 1 byte while the table holds at most 256 records, then 2, then 4: every
// slot is widened once when the first code that does not fit arrives, so
// 10^7 connections of a few types cost 10 MB instead of 80, and of one type
// nothing. The table only grows (a record no slot holds any more keeps its
// code until the slots are rebuilt).
//
// Reads return a reference into the table, valid until the next change of
// the slots, as a reference into a plain array of records would be.
// Concurrent reads are safe; changes are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrix {

template <class E>
concept SlotKeyed = requires(const E& e) {
  { e.slot_key() } -> std::convertible_to<uint64_t>;
};

template <class E>
class CodedSlots {
 public:
  CodedSlots() : table_(1) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes per slot: 0 (every slot reads the one record), 1, 2 or 4.
  unsigned width() const { return width_; }

  const E& operator[](size_t i) const { return table_[code(i)]; }
  uint32_t code(size_t i) const {
    switch (width_) {
      case 0:
        return static_cast<uint32_t>(table_.size() - 1);
      case 1:
        return bytes_[i];
      case 2: {
        uint16_t v;
        std::memcpy(&v, bytes_.data() + 2 * i, 2);
        return v;
      }
      default: {
        uint32_t v;
        std::memcpy(&v, bytes_.data() + 4 * i, 4);
        return v;
      }
    }
  }
  // The code of a record the table holds, or none: a reader that tests many
  // slots against one record compares codes.
  std::optional<uint32_t> find_code(const E& e) const {
    const uint64_t k = e.slot_key();
    if (k == 0) return 0u;
    auto it = index_.find(k);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // The record's code, adding it to the table when it is new.
  uint32_t code_of(const E& e) {
    const uint64_t k = e.slot_key();
    if (k == 0) return 0;
    if (k == last_key_) return last_code_;
    auto [it, fresh] = index_.try_emplace(k, static_cast<uint32_t>(table_.size()));
    if (fresh) table_.push_back(e);
    last_key_ = k;
    last_code_ = it->second;
    return it->second;
  }
  void set(size_t i, const E& e) {
    const uint32_t before = static_cast<uint32_t>(table_.size() - 1);
    const uint32_t c = code_of(e);
    if (width_ == 0) {
      // The one record, or a vacated slot, or the first record: every slot
      // reads the table's last record still.
      if (c <= 1) return;
      widen(1, before);
    } else if (c > max_of(width_)) {
      widen(c <= 0xFFFFu ? 2 : 4, 0);
    }
    put(bytes_.data(), width_, i, c);
  }
  void push_back(const E& e) {
    resize(size_ + 1);
    set(size_ - 1, e);
  }
  // New slots are vacant.
  void resize(size_t n) {
    bytes_.resize(n * width_, 0);
    size_ = n;
  }
  void reserve(size_t n) { bytes_.reserve(n * width_); }

 private:
  static uint32_t max_of(unsigned width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }
  // Every slot at `width` bytes; from no bytes, each slot takes the code
  // `uniform` it read.
  void widen(unsigned width, uint32_t uniform) {
    std::vector<uint8_t> wider(size_ * width);
    for (size_t i = 0; i < size_; ++i) put(wider.data(), width, i, width_ == 0 ? uniform : code(i));
    bytes_ = std::move(wider);
    width_ = width;
  }

  static void put(uint8_t* p, unsigned width, size_t i, uint32_t c) {
    switch (width) {
      case 1:
        p[i] = static_cast<uint8_t>(c);
        break;
      case 2: {
        const uint16_t v = static_cast<uint16_t>(c);
        std::memcpy(p + 2 * i, &v, 2);
        break;
      }
      default:
        std::memcpy(p + 4 * i, &c, 4);
    }
  }

  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
  unsigned width_ = 0;
  std::vector<E> table_;  // code -> record; code 0 is E{}
  std::unordered_map<uint64_t, uint32_t> index_;  // key -> code, E{} not listed
  uint64_t last_key_ = 0;
  uint32_t last_code_ = 0;
};

}  // namespace ombrix
