#pragma once
#include <utility>
#include <vector>

namespace tarvio {

// A list that remembers whether it was ever given (even empty) or left unset. Stored records write
// an unset list as null and a given one as an array, so a new project keeps "subtitles": [] and
// "tracks": null. A list with elements is always written as an array.
template <class T>
class NullableList : public std::vector<T> {
 public:
  NullableList() = default;
  NullableList(std::initializer_list<T> items) : std::vector<T>(items), null_(false) {}
  NullableList(std::vector<T> items) : std::vector<T>(std::move(items)), null_(false) {}  // NOLINT: implicit on purpose

  // An empty list that is written as [].
  static NullableList emptyList() {
    NullableList l;
    l.null_ = false;
    return l;
  }

  bool isNull() const { return null_ && this->empty(); }
  // Drops the elements; the list is written as null again.
  void setNull() {
    this->clear();
    null_ = true;
  }
  // Keeps the elements; an empty list is written as [].
  void setPresent() { null_ = false; }

 private:
  bool null_ = true;
};

}  // namespace tarvio
