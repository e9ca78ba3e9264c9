/*
 * Decodes, checks, encodes and displays UTF-8 one code point at a time. NextUtf8 is the one
 * decoder: IsUtf8 walks it to the end, and ShowUtf8 walks it while stepping over bad bytes, so
 * both keep its strictness. AppendUtf8 encodes and does no checking of its own.
 */
#include "format/utf8.h"

namespace ixo::engine {

bool NextUtf8(const std::string& text, size_t* at, char32_t* cp) {
  const size_t i = *at;
  if (i >= text.size()) return false;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    *cp = lead;
    *at = i + 1;
    return true;
  }
  size_t length = 0;
  char32_t value = 0, least = 0;
  // The lead byte fixes the length and the bits it keeps. least is the smallest value that length
  // may carry, so E0 80 80, which would decode to 0, is refused as overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return false;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // Makes sure the continuation bytes exist before they are read, so a sequence cut off at the end
  // fails without reading past it.
  if (text.size() - i < length) return false;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // F4 leads could still reach 0x13FFFF, hence the upper bound. The surrogate range is refused
  // too.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  *at = i + length;
  return true;
}

bool IsUtf8(const std::string& text) {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    if (!NextUtf8(text, &i, &cp)) return false;
  }
  return true;
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ShowUtf8(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    if (NextUtf8(text, &i, &cp)) {
      out.append(text, start, i - start);
    } else {
      // Only the failing lead byte is shown and skipped, so the next valid character still
      // decodes: bytes 41 FF 42 become the text A\xFFB.
      const auto b = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace ixo::engine
