// The words of the simulator's two parsers, the command lines and the start-up options: numbers
// in a range, instance names, the end of a line, each failing with a message that names the word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whole numbers: an optional sign, then decimal digits or 0x and hexadecimal digits, in [lo, hi].
bool ParseNumber(std::string_view word, long long lo, long long hi, long long& out);

// The word in double quotes, for messages.
std::string Quoted(std::string_view word);

// Parses words[at] into [lo, hi], naming the word and what it is for when it does not fit.
bool TakeNumber(const std::vector<std::string>& words, std::size_t at, std::string_view what, long long lo,
                long long hi, long long& out, std::string& error);

// False, naming it, when a word follows words[at - 1].
bool ExpectEnd(const std::vector<std::string>& words, std::size_t at, std::string& error);

// words[at] as an instance name (1 to 64 letters, digits and '_').
bool TakeName(const std::vector<std::string>& words, std::size_t at, std::string& out, std::string& error);
