/*
 * Compares two names in one pass with an index into each, taking a digit run on both sides as one
 * number and other bytes one at a time, lower-cased. The first difference decides.
 */
#include "util/natural_order.h"

#include <cstdint>

namespace tarvio {

namespace {
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char lower(unsigned char c) {
  // Each byte stands for the character of that code (Latin-1), lower-cased.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 32);
  return c;
}
}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (isDigit(ca) && isDigit(cb)) {
      uint64_t na = 0, nb = 0;
      while (i < a.size() && isDigit(static_cast<unsigned char>(a[i]))) na = na * 10 + (a[i++] - '0');
      while (j < b.size() && isDigit(static_cast<unsigned char>(b[j]))) nb = nb * 10 + (b[j++] - '0');
      if (na != nb) return na < nb;
      // Equal numbers may have runs of different length, so i and j can part here: "ep07" leaves
      // its index at 4, "ep7" at 3.
      continue;
    }
    unsigned char la = lower(ca), lb = lower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  return a.size() < b.size();
}

}  // namespace tarvio
