/*
 * Turns words already split from a line into checked values, or into a message that quotes the
 * word at fault. ParseNumber converts and gives only a yes or no; TakeNumber adds the bounds check
 * on the list and the wording. The functions that take a word list look at one position and leave
 * advancing to the caller. On failure they set error and leave out as it was.
 */
#include "tools/sim/sim_words.h"

#include <charconv>
#include <limits>

#include "tools/sim/sim_command.h"

namespace {

std::string RangeText(long long lo, long long hi) {
  return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

}  // namespace

bool ParseNumber(std::string_view word, long long lo, long long hi, long long& out) {
  std::string_view s = word;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test wants a digit after the prefix: a bare "0x" stays decimal, stops at the x and is
  // refused by the end check below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // Keeps the casts and the negation below from overflowing.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

// Built by appending: GCC 12 warns (-Wrestrict, wrongly) on a literal put in front of a
// temporary string in an optimised build.
std::string Quoted(std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted += '"';
  quoted += word;
  quoted += '"';
  return quoted;
}

bool TakeNumber(const std::vector<std::string>& words, std::size_t at, std::string_view what, long long lo,
                long long hi, long long& out, std::string& error) {
  if (at >= words.size()) {
    error = std::string(what) + ": missing value, expected " + RangeText(lo, hi);
    return false;
  }
  if (!ParseNumber(words[at], lo, hi, out)) {
    error = "bad value " + Quoted(words[at]) + " for " + std::string(what) + ": expected " + RangeText(lo, hi);
    return false;
  }
  return true;
}

bool ExpectEnd(const std::vector<std::string>& words, std::size_t at, std::string& error) {
  // Here at is the index after the last word used, so at == words.size() is success.
  if (at < words.size()) {
    error = "unexpected word " + Quoted(words[at]);
    return false;
  }
  return true;
}

// The caller must have checked that at < words.size(); unlike TakeNumber, this has no message for
// a missing word.
bool TakeName(const std::vector<std::string>& words, std::size_t at, std::string& out, std::string& error) {
  if (!IsValidInstance(words[at])) {
    error = "bad instance name " + Quoted(words[at]) + ": expected 1 to 64 letters, digits and _";
    return false;
  }
  out = words[at];
  return true;
}
