// UTF-16 text helpers: conversions and the printf-style patterns the monitor formats with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/vocab/types.h"

// One argument of FormatW: a number for %d / %+d, or a text for %s.
using FmtArg = std::variant<long long, std::u16string_view>;

// Formats `pattern` with %d, %+d, %s and %% conversions. A conversion without a matching
// argument is dropped; an argument of the wrong kind prints as if it were empty or 0.
CString FormatW(std::u16string_view pattern, std::initializer_list<FmtArg> args);

// Appends the decimal text of `value` (with a leading '+' when `plus` and value >= 0).
void AppendDecimal(CString& out, long long value, bool plus = false);

CString Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
