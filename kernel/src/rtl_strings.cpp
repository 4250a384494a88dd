// Counted strings, their conversions and printf-style formatting into UTF-16.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "internal.h"

namespace kernel::detail {

namespace {
// Pool tag for the buffers the two conversion calls allocate when asked to; RtlFreeUnicodeString
// and RtlFreeAnsiString release them.
constexpr ULONG kStringTag = PoolTag("Ustr");
// Case folding for the case-insensitive compare: only ASCII 'a'..'z' move, 32 down to their
// capitals ('a' 0x61 becomes 'A' 0x41); every other unit, accented letters included, stays as it
// is.
WCHAR fold(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }
}  // namespace

// Decodes UTF-8 into UTF-16 one lead byte at a time, choosing the sequence length from the lead
// byte's high bits; code points above 0xFFFF become a surrogate pair.
std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t n = 1;
    // Each length test keeps all reads inside text; a lead byte with too few bytes behind it falls
    // to a shorter branch, and a byte below 0xC0 is copied as its own value with n staying 1.
    // Example: E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC.
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      n = 2;
    }
    // Surrogate split, e.g. U+1F600: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D
    // = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Encodes UTF-16 into UTF-8, first joining a high surrogate with the low surrogate right behind
// it; a surrogate without its partner is encoded on its own as a three-byte value.
std::string toUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // Inverse of the split in toUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // and ++i skips the low unit already used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // The encoded length follows the value: below 0x80 one byte, below 0x800 two, below 0x10000
    // three, otherwise four.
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

// Copies a counted string into an owned u16string; Length counts bytes, so it is halved into WCHAR
// units. A null string or a null Buffer gives an empty result.
std::u16string fromCounted(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace kernel::detail

using namespace kernel;

// Returns how many leading bytes match, so a result equal to length means the blocks are equal; it
// stops at the first difference and reads no byte past it.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  auto* x = static_cast<const UCHAR*>(a);
  auto* y = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < length && x[i] == y[i]) ++i;
  return i;
}

// Points the counted string at the caller's terminated text without copying, so the text must
// outlive the string.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  destination->Buffer = const_cast<PWSTR>(source);
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  size_t n = std::char_traits<char16_t>::length(source) * sizeof(WCHAR);
  // Capped at 0xFFFC bytes so that MaximumLength, which adds the terminator's two bytes, still
  // fits a USHORT and stays even; longer text is seen only up to that cap.
  if (n > 0xFFFC) n = 0xFFFC;
  destination->Length = static_cast<USHORT>(n);
  destination->MaximumLength = static_cast<USHORT>(n + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  destination->Buffer = const_cast<PCHAR>(source);
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  size_t n = std::strlen(source);
  // Same cap for one-byte text: 0xFFFE plus the terminator is 0xFFFF, the largest USHORT.
  if (n > 0xFFFE) n = 0xFFFE;
  destination->Length = static_cast<USHORT>(n);
  destination->MaximumLength = static_cast<USHORT>(n + 1);
}

// Widens each byte to one WCHAR of the same value (a Latin-1 mapping). With allocate, the buffer
// comes from paged pool and belongs to the caller, who frees it with RtlFreeUnicodeString; without
// it, the destination's own buffer must hold Length bytes.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate) {
  const size_t units = source->Length;
  const size_t bytes = units * sizeof(WCHAR);
  // The allocated size must fit MaximumLength: a 32767-byte source needs 65534 + 2 = 65536 bytes
  // and is refused, so 32766 is the longest source accepted.
  if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    destination->Buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), detail::kStringTag));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (destination->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < units; ++i) destination->Buffer[i] = static_cast<UCHAR>(source->Buffer[i]);
  destination->Length = static_cast<USHORT>(bytes);
  if (destination->MaximumLength >= bytes + sizeof(WCHAR)) destination->Buffer[units] = 0;
  return STATUS_SUCCESS;
}

// Narrows each WCHAR to one byte, and units at or above 0x100 become '?'. An odd byte Length loses
// its last byte in the halving. Allocation and the size check follow RtlAnsiStringToUnicodeString,
// and the buffer is freed by RtlFreeAnsiString.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate) {
  const size_t units = source->Length / sizeof(WCHAR);
  if (units + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    destination->Buffer =
        static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, units + 1, detail::kStringTag));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>(units + 1);
  } else if (destination->MaximumLength < units) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < units; ++i) {
    WCHAR c = source->Buffer[i];
    destination->Buffer[i] = static_cast<CHAR>(c < 0x100 ? c : '?');
  }
  destination->Length = static_cast<USHORT>(units);
  if (destination->MaximumLength > units) destination->Buffer[units] = 0;
  return STATUS_SUCCESS;
}

// Clearing Buffer and the lengths after the free makes a second call on the same string free
// nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING string) {
  if (string->Buffer) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// Copies as much of source as fits and never fails. The byte count is rounded down to even so no
// half unit is copied: Length 10 into MaximumLength 7 copies 6 bytes. memmove allows the buffers
// to overlap. A null source, or one without a buffer, leaves an empty destination.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    destination->Length = 0;
    return;
  }
  USHORT n = std::min(source->Length, destination->MaximumLength);
  n &= static_cast<USHORT>(~1u);
  std::memmove(destination->Buffer, source->Buffer, n);
  destination->Length = n;
  if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source || source->Length == 0) return STATUS_SUCCESS;
  // Summed in size_t so the sum cannot wrap in USHORT before the check; on failure the destination
  // is left untouched.
  size_t total = size_t(destination->Length) + source->Length;
  if (total > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source->Buffer,
               source->Length);
  destination->Length = static_cast<USHORT>(total);
  // Terminated only when a spare WCHAR remains; a string filled to MaximumLength is left without
  // one.
  if (total + sizeof(WCHAR) <= destination->MaximumLength)
    destination->Buffer[total / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

// Wraps the terminated text in a counted string, so it takes the 0xFFFC-byte cap of
// RtlInitUnicodeString, and then appends it; a null source appends nothing and succeeds.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (!source) return STATUS_SUCCESS;
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, source);
  return RtlAppendUnicodeStringToString(destination, &s);
}

// The sign orders a before b. The result is the difference of the first unequal units, after
// folding when asked, or else the difference of the lengths in units: "ab" against "abc" gives 2 -
// 3 = -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
  for (size_t i = 0; i < std::min(na, nb); ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (caseInsensitive) {
      x = detail::fold(x);
      y = detail::fold(y);
    }
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  // Unequal lengths answer at once without walking the text.
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

// Writes value's digits, most significant first, into the caller's buffer; base 0 means 10, and
// only 2, 8, 10 and 16 are accepted.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  char digits[40];
  int n = 0;
  // Digits come least significant first and are reversed on copy, and the do-while makes 0 give
  // "0". For example, 255 in base 16 gives 'F','F'. digits holds 40, more than the 32 a ULONG
  // needs in base 2.
  do {
    ULONG d = value % base;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    value /= base;
  } while (value);
  // Checked before any write, so a short buffer is left unchanged; the terminator is optional, as
  // in the other calls.
  if (static_cast<size_t>(n) * sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) string->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
  string->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  if (string->Length + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// Parses an optional run of spaces and tabs, then a sign, then digits. Parsing stops silently at
// the first character that is not a digit of the base, so "12z" gives 12 and an empty string gives
// 0, both with STATUS_SUCCESS.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  size_t n = string->Length / sizeof(WCHAR), i = 0;
  while (i < n && (string->Buffer[i] == u' ' || string->Buffer[i] == u'\t')) ++i;
  bool negative = false;
  if (i < n && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+'))
    negative = string->Buffer[i++] == u'-';
  // Base 0 reads a prefix: "0x" selects 16, "0o" 8 and "0b" 2, anything else 10. The prefix needs
  // a character after the '0', and only lowercase prefix letters are recognised.
  if (base == 0) {
    base = 10;
    if (i + 1 < n && string->Buffer[i] == u'0') {
      WCHAR p = string->Buffer[i + 1];
      if (p == u'x')
        base = 16, i += 2;
      else if (p == u'o')
        base = 8, i += 2;
      else if (p == u'b')
        base = 2, i += 2;
    }
  } else if (base != 2 && base != 8 && base != 10 && base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  // result accumulates in ULONG, and a minus sign is applied only at the end by negating through
  // LONG, so "-5" stores 0xFFFFFFFB.
  ULONG result = 0;
  for (; i < n; ++i) {
    WCHAR c = string->Buffer[i];
    ULONG d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      break;
    // A letter digit beyond the base ends the number, e.g. 'A' in base 10.
    if (d >= base) break;
    result = result * base + d;
  }
  *value = negative ? static_cast<ULONG>(-static_cast<LONG>(result)) : result;
  return STATUS_SUCCESS;
}

// ---- formatting -------------------------------------------------------------------------
namespace {

// Appends one-byte text with each byte widened as it is (0xE9 becomes U+00E9, not decoded as
// UTF-8). A null pointer prints "(null)", and a non-negative precision caps the number of
// characters.
void appendLatin1(std::u16string& out, const char* s, int precision) {
  if (!s) s = "(null)";
  for (int i = 0; s[i] && (precision < 0 || i < precision); ++i)
    out.push_back(static_cast<UCHAR>(s[i]));
}

// Wide counterpart of appendLatin1, with the same null and precision rules.
void appendWide(std::u16string& out, const WCHAR* s, int precision) {
  if (!s) s = u"(null)";
  for (int i = 0; s[i] && (precision < 0 || i < precision); ++i) out.push_back(s[i]);
}

// Pads the text appended since start out to width with spaces: after it when left-justified,
// before it otherwise. A width of -1 (none), or text already that wide, adds nothing.
void pad(std::u16string& out, size_t start, int width, bool left) {
  int len = static_cast<int>(out.size() - start);
  if (width <= len) return;
  std::u16string spaces(static_cast<size_t>(width - len), u' ');
  if (left)
    out += spaces;
  else
    out.insert(start, spaces);
}

// One conversion of a format: "%" flags width precision size letter.
struct Conversion {
  // Length modifiers as read: 'll' and 'I64' give kLongLong, 'l' kLong, 'w' kWide, 'h' kNarrow and
  // 'z' kSize.
  enum Size { kInt, kLong, kLongLong, kShort, kWide, kNarrow, kSize };
  std::string flags = "%";  // as C's printf takes them
  bool left = false;
  // -1 means absent for both fields; a precision of 0 is real and comes from a bare '.'.
  int width = -1, precision = -1;
  Size size = kInt;
  WCHAR letter = u'\0';
};

// Reads the conversion after a '%' at p (the '*' fields from the arguments); p ends behind it.
// The arguments are reached through a pointer, so that what the callee takes is gone for the
// caller.
Conversion readConversion(const WCHAR*& p, va_list* args) {
  Conversion c;
  // Each flag is kept in flags for appendNumber to pass on to snprintf; '-' also sets left for
  // appendText's padding.
  while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
    if (*p == u'-') c.left = true;
    c.flags.push_back(static_cast<char>(*p++));
  }
  if (*p == u'*') {
    c.width = va_arg(*args, int);
    // As in C's printf, a negative '*' width means left-justify with its absolute value: -6 gives
    // left and width 6.
    if (c.width < 0) c.left = true, c.width = -c.width;
    ++p;
  } else {
    while (*p >= u'0' && *p <= u'9') c.width = (c.width < 0 ? 0 : c.width * 10) + (*p++ - u'0');
  }
  if (*p == u'.') {
    ++p;
    // A lone '.' means precision 0. A negative '*' precision stays negative and counts as none,
    // both for the text caps and for appendNumber, which then leaves it out.
    c.precision = 0;
    if (*p == u'*') {
      c.precision = va_arg(*args, int);
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') c.precision = c.precision * 10 + (*p++ - u'0');
    }
  }
  // The longer modifiers are tested first so that "ll" is not read as 'l' followed by the letter
  // 'l'.
  if (*p == u'l' && p[1] == u'l')
    c.size = Conversion::kLongLong, p += 2;
  else if (*p == u'I' && p[1] == u'6' && p[2] == u'4')
    c.size = Conversion::kLongLong, p += 3;
  else if (*p == u'l')
    c.size = Conversion::kLong, ++p;
  else if (*p == u'w')
    c.size = Conversion::kWide, ++p;
  else if (*p == u'h')
    c.size = Conversion::kNarrow, ++p;
  else if (*p == u'z')
    c.size = Conversion::kSize, ++p;
  // At the end of the format the letter is '\0' and p stays on the terminator; '\0' is no known
  // letter, so formatText reports failure.
  c.letter = *p ? *p++ : u'\0';
  return c;
}

// %s, %S, %Z and %c: text, padded to the width.
void appendText(std::u16string& out, const Conversion& c, va_list* args) {
  // Start of this conversion's text, so pad widens only it and not what came before.
  const size_t start = out.size();
  switch (c.letter) {
    // Lowercase s takes wide text unless 'h' asks for narrow; uppercase S is the reverse, narrow
    // unless 'w' or 'l' is given.
    case u's':
      if (c.size == Conversion::kNarrow)
        appendLatin1(out, va_arg(*args, const char*), c.precision);
      else
        appendWide(out, va_arg(*args, const WCHAR*), c.precision);
      break;
    case u'S':
      if (c.size == Conversion::kWide || c.size == Conversion::kLong)
        appendWide(out, va_arg(*args, const WCHAR*), c.precision);
      else
        appendLatin1(out, va_arg(*args, const char*), c.precision);
      break;
    // %wZ takes a UNICODE_STRING and %Z an ANSI_STRING. Both are bounded by Length rather than by
    // a terminator, precision is not applied, and a null pointer prints nothing.
    case u'Z':
      if (c.size == Conversion::kWide) {
        auto* s = va_arg(*args, PCUNICODE_STRING);
        if (s && s->Buffer) out.append(s->Buffer, s->Length / sizeof(WCHAR));
      } else {
        auto* s = va_arg(*args, PCANSI_STRING);
        if (s && s->Buffer)
          for (USHORT i = 0; i < s->Length; ++i) out.push_back(static_cast<UCHAR>(s->Buffer[i]));
      }
      break;
    // The character arrives promoted to int; %hc narrows it to a byte first, while %c keeps 16
    // bits.
    default:  // 'c'
      if (c.size == Conversion::kNarrow)
        out.push_back(static_cast<UCHAR>(va_arg(*args, int)));
      else
        out.push_back(static_cast<WCHAR>(va_arg(*args, int)));
      break;
  }
  pad(out, start, c.width, c.left);
}

// %d %i %u %x %X %o %p, through C's printf with the same flags, width and precision.
void appendNumber(std::u16string& out, const Conversion& c, va_list* args) {
  // Width and precision are applied by snprintf from the rebuilt spec, not by pad: "%-5d" with 42
  // yields "42   ".
  char buffer[80];
  std::string f = c.flags;
  if (c.width >= 0) f += std::to_string(c.width);
  if (c.precision >= 0) f += "." + std::to_string(c.precision);
  const char letter = static_cast<char>(c.letter);
  const bool isSigned = letter == 'd' || letter == 'i';
  // %p ignores any size modifier and always reads a void*.
  if (letter == 'p') {
    f += "p";
    std::snprintf(buffer, sizeof buffer, f.c_str(), va_arg(*args, void*));
  } else if (c.size == Conversion::kLongLong) {
    f += std::string("ll") + letter;
    if (isSigned)
      std::snprintf(buffer, sizeof buffer, f.c_str(), va_arg(*args, long long));
    else
      std::snprintf(buffer, sizeof buffer, f.c_str(), va_arg(*args, unsigned long long));
  } else if (c.size == Conversion::kSize) {
    f += std::string("z") + letter;
    // Signed and unsigned letters alike read one size_t here.
    std::snprintf(buffer, sizeof buffer, f.c_str(), va_arg(*args, size_t));
  } else {
    // LONG and ULONG are 32 bits here, as on NT: %lu takes a ULONG.
    f += letter;
    if (isSigned)
      std::snprintf(buffer, sizeof buffer, f.c_str(), va_arg(*args, int));
    else
      std::snprintf(buffer, sizeof buffer, f.c_str(), va_arg(*args, unsigned));
  }
  // The snprintf output is ASCII here, so widening it byte by byte is exact.
  appendLatin1(out, buffer, -1);
}

// The formatted text; false on an unknown conversion (the arguments cannot be read on).
bool formatText(std::u16string& out, const WCHAR* p, va_list* args) {
  while (*p) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    // "%%" writes one '%' and reads no argument.
    if (*p == u'%') {
      out.push_back(*p++);
      continue;
    }
    const Conversion c = readConversion(p, args);
    switch (c.letter) {
      case u's':
      case u'S':
      case u'Z':
      case u'c':
        appendText(out, c, args);
        break;
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o':
      case u'p':
        appendNumber(out, c, args);
        break;
      // An unknown letter stops formatting, since its argument size is unknown and every later
      // argument would be read from the wrong place.
      default:
        return false;
    }
  }
  return true;
}

// The text keeps a terminator behind it when there is room, as the string-safe calls do.
NTSTATUS store(PUNICODE_STRING destination, const std::u16string& out) {
  // room counts WCHARs with the terminator included, so the text fits only when out.size() + 1 <=
  // room. Example: MaximumLength 10 gives room 5; "hello" needs 6, so "hell" plus a terminator is
  // stored with Length 8 and STATUS_BUFFER_OVERFLOW.
  const size_t room = destination->MaximumLength / sizeof(WCHAR);
  if (out.size() + 1 > room) {
    size_t keep = room ? room - 1 : 0;
    if (keep) std::memcpy(destination->Buffer, out.data(), keep * sizeof(WCHAR));
    // With MaximumLength 0 nothing is written at all, which is what lets RtlUnicodeStringVPrintf
    // accept a null buffer of that size.
    if (room) destination->Buffer[keep] = 0;
    destination->Length = static_cast<USHORT>(keep * sizeof(WCHAR));
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(destination->Buffer, out.data(), out.size() * sizeof(WCHAR));
  destination->Buffer[out.size()] = 0;
  destination->Length = static_cast<USHORT>(out.size() * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING destination, PCWSTR format, va_list args) {
  // A null buffer is accepted only with MaximumLength 0; store then writes nothing and reports
  // overflow for any output, even an empty one.
  if (!destination || !format || (!destination->Buffer && destination->MaximumLength))
    return STATUS_INVALID_PARAMETER;
  std::u16string out;
  va_list ap;
  // On ABIs where va_list is an array type, the parameter args has decayed to a pointer and &args
  // is not a va_list*; the local copy gives formatText a real va_list and leaves the caller's args
  // unread.
  va_copy(ap, args);
  const bool known = formatText(out, format, &ap);
  va_end(ap);
  // Nothing is stored on an unknown conversion, so the destination keeps its old contents.
  if (!known) return STATUS_INVALID_PARAMETER;
  return store(destination, out);
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, PCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlUnicodeStringVPrintf(destination, format, args);
  va_end(args);
  return status;
}

// Formats with C's own printf rules straight to stderr, not through formatText, and always returns
// 0.
ULONG DbgPrint(PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return 0;
}
