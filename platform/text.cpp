#include "platform/text.h"

void AppendDecimal(CString& out, long long value, bool plus) {
  char16_t digits[24];
  int n = 0;
  // Work on the magnitude as unsigned so that the most negative value has a representation.
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  // Digits come out lowest first, so they are stored and then emitted backwards: -305 stores 5, 0,
  // 3 and prints "-305". The body runs at least once, so zero still gives "0"; a 64-bit magnitude
  // needs at most 20 places.
  do {
    digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    out.push_back(u'-');
  } else if (plus) {
    out.push_back(u'+');
  }
  while (n > 0) out.push_back(digits[--n]);
}

CString FormatW(std::u16string_view pattern, std::initializer_list<FmtArg> args) {
  CString out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    // A '%' that ends the pattern has no conversion letter after it and is copied as it stands.
    if (c != u'%' || i + 1 >= pattern.size()) {
      out.push_back(c);
      continue;
    }
    char16_t spec = pattern[++i];
    bool plus = false;
    if (spec == u'+' && i + 1 < pattern.size()) {
      plus = true;
      spec = pattern[++i];
    }
    if (spec == u'%') {
      out.push_back(u'%');
      continue;
    }
    if (next == args.end()) continue;
    const FmtArg& arg = *next++;
    // The argument is already taken here, so an unknown letter prints nothing yet still uses one
    // up.
    if (spec == u'd') {
      const long long* v = std::get_if<long long>(&arg);
      AppendDecimal(out, v != nullptr ? *v : 0, plus);
    } else if (spec == u's') {
      if (const auto* s = std::get_if<std::u16string_view>(&arg)) out.append(*s);
    }
  }
  return out;
}

CString Utf8ToUtf16(std::string_view in) {
  CString out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < in.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < in.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(in[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < in.size()) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(in[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(in[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    // A high surrogate is joined only with a low one directly after it, and the pair then counts
    // as one step.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}
