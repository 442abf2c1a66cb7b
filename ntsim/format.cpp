/*
 * Turns a printf-style format and its arguments into text, for narrow and wide output from one set
 * of templates. Both public overloads call format_impl, which walks the format once, gathers each
 * conversion's flags, width, precision and size into a FieldFormat, then takes the matching
 * argument from the va_list. put_number and put_text lay out the field and send it unit by unit to
 * a Sink, which stores what fits and counts the rest. Arguments must agree with the format in
 * order and type, because the format alone decides how each one is read.
 */
#include "format.h"

#include <cstdint>
#include <type_traits>

namespace ntsim {

namespace {

// Wide comes only from the 'w' prefix and matters only to text conversions; Ptr is a bare 'I', an
// integer as wide as a pointer.
enum class Size { None, Char, Short, Long, LongLong, Int64, Int32, Ptr, Wide };

// Bounded output in units of C. length may run past capacity, so it is a count of what was
// produced and not an index that is always valid in out.
template <class C>
struct Sink {
    C* out;
    size_t capacity;
    size_t length = 0;

    void put(C c)
    {
        // Only the store is conditional. With capacity 4 and output "abcdef", out holds "abcd"
        // while length reaches 6, which tells the caller the size needed.
        if (length < capacity)
            out[length] = c;
        length++;
    }
    // A zero or negative count writes nothing.
    void repeat(C c, int n)
    {
        for (int i = 0; i < n; i++)
            put(c);
    }
    // A character of the other width: wide to narrow keeps 7-bit ASCII and turns
    // everything else into '?'; narrow to wide widens the byte.
    void put_unit(uint32_t unit, bool from_wide)
    {
        // The cast to unsigned char in the other branch undoes sign extension: a char 0xE9 may
        // arrive as 0xFFFFFFE9 and must be stored as 0x00E9.
        if constexpr (std::is_same_v<C, char>)
            put(from_wide && unit > 0x7F ? '?' : static_cast<char>(unit));
        else
            put(static_cast<C>(from_wide ? unit : static_cast<unsigned char>(unit)));
    }
};

// The parsed form of one conversion. A precision of -1 means none was given, which differs from an
// explicit 0.
struct FieldFormat {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::None;
};

// Called before and after the body with the same length; the comparison of left and before lets
// just one of the two calls pad. Width 6 and length 4 give two spaces in front, or two behind with
// '-'.
template <class C>
void pad_field(Sink<C>& sink, const FieldFormat& format, int length, bool before)
{
    if (format.width > length && format.left != before)
        sink.repeat(' ', format.width - length);
}

template <class C, class U>
void put_text(Sink<C>& sink, const FieldFormat& format, const U* text, size_t length)
{
    // The placeholder goes through the same path, so width and precision still apply to it: a null
    // string under "%.3s" prints "(nu".
    if (text == nullptr) {
        static const char null_text[] = "(null)";
        put_text(sink, format, null_text, sizeof null_text - 1);
        return;
    }
    // For text the precision is an upper limit, never a minimum: "%.3s" of "abcdef" prints "abc".
    if (format.precision >= 0 && length > static_cast<size_t>(format.precision))
        length = static_cast<size_t>(format.precision);
    pad_field(sink, format, static_cast<int>(length), true);
    for (size_t i = 0; i < length; i++)
        sink.put_unit(static_cast<uint32_t>(text[i]), sizeof(U) == 2);
    pad_field(sink, format, static_cast<int>(length), false);
}

// Counts units up to the terminator. Null gives 0, leaving put_text to print its placeholder.
template <class U>
size_t text_length(const U* text)
{
    size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0)
            n++;
    return n;
}

// Lays out an integer as prefix, zeros, then digits. The sign travels apart from the magnitude, so
// one routine serves signed and unsigned values in any of the bases used here.
template <class C>
void put_number(Sink<C>& sink, const FieldFormat& format, uint64_t magnitude, bool negative, bool is_signed, unsigned base,
                bool upper)
{
    // The longest case is a 64-bit value in octal, which takes 22 digits. They are produced lowest
    // first and printed backwards below.
    char digits[24];
    int n = 0;
    const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Zero yields no digits here. The default precision of 1 then supplies its single '0', while
    // an explicit precision of 0 prints zero as nothing.
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[n++] = table[v % base];
    int precision = format.precision < 0 ? 1 : format.precision;
    // For example "%#o" of 8 has digits "10", so precision becomes 3 and the output is "010". If
    // the precision already forces a leading zero, nothing is added.
    if (format.alt && base == 8 && precision <= n)
        precision = n + 1;  // octal '#' guarantees a leading zero
    const int zeros = precision > n ? precision - n : 0;

    char prefix[2];
    int prefix_length = 0;
    if (is_signed && negative)
        prefix[prefix_length++] = '-';
    else if (is_signed && format.plus)
        prefix[prefix_length++] = '+';
    else if (is_signed && format.space)
        prefix[prefix_length++] = ' ';
    else if (format.alt && base == 16 && magnitude != 0) {
        prefix[prefix_length++] = '0';
        prefix[prefix_length++] = upper ? 'X' : 'x';
    }

    const int body = prefix_length + zeros + n;
    // The '0' flag gives way to '-' and to any explicit precision.
    const bool zero_fill = format.zero && !format.left && format.precision < 0;
    if (!zero_fill)
        pad_field(sink, format, body, true);
    for (int i = 0; i < prefix_length; i++)
        sink.put(prefix[i]);
    // Fill zeros go after the prefix so that the sign stays in front: "%05d" of -42 has a body of
    // 3 and prints "-0042".
    if (zero_fill && format.width > body)
        sink.repeat('0', format.width - body);
    sink.repeat('0', zeros);
    while (n > 0)
        sink.put(digits[--n]);
    pad_field(sink, format, body, false);
}

// Advances p past a size prefix and leaves it on the conversion letter; without a prefix p does
// not move.
template <class C>
Size parse_size(const C*& p)
{
    switch (*p) {
    case 'h':
        p++;
        if (*p == 'h') {
            p++;
            return Size::Char;
        }
        return Size::Short;
    case 'l':
        p++;
        if (*p == 'l') {
            p++;
            return Size::LongLong;
        }
        return Size::Long;
    case 'w':
        p++;
        return Size::Wide;
    case 'I':
        // p[2] is read only when p[1] matched, so a format ending just after 'I' is not read past
        // its terminator.
        if (p[1] == '6' && p[2] == '4') {
            p += 3;
            return Size::Int64;
        }
        if (p[1] == '3' && p[2] == '2') {
            p += 3;
            return Size::Int32;
        }
        p++;
        return Size::Ptr;
    default:
        return Size::None;
    }
}

template <class C>
size_t format_impl(C* out, size_t capacity, const C* fmt, va_list args)
{
    constexpr bool wide_format = sizeof(C) == 2;
    Sink<C> sink{out, capacity};
    for (const C* p = fmt; *p != 0;) {
        if (*p != '%') {
            sink.put(*p++);
            continue;
        }
        p++;
        FieldFormat format;
        // A leading '0' is taken here as a flag, so the width starts at the first nonzero digit:
        // "%-08d" gives left, zero and width 8.
        for (;; p++) {
            if (*p == '-') format.left = true;
            else if (*p == '+') format.plus = true;
            else if (*p == ' ') format.space = true;
            else if (*p == '#') format.alt = true;
            else if (*p == '0') format.zero = true;
            else break;
        }
        if (*p == '*') {
            p++;
            format.width = va_arg(args, int);
            // A negative '*' width means left alignment: -6 acts like "%-6".
            if (format.width < 0) {
                format.left = true;
                format.width = -format.width;
            }
        } else {
            while (*p >= '0' && *p <= '9')
                format.width = format.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            // A '.' without digits means precision 0, not an absent one.
            format.precision = 0;
            if (*p == '*') {
                p++;
                format.precision = va_arg(args, int);
                if (format.precision < 0)
                    format.precision = -1;
            } else {
                while (*p >= '0' && *p <= '9')
                    format.precision = format.precision * 10 + (*p++ - '0');
            }
        }
        format.size = parse_size(p);
        const C conversion = *p;
        // A format that ends inside a conversion stops here: "abc%5" prints "abc".
        if (conversion == 0)
            break;
        p++;

        // Wide or narrow for s, c: the format's own width unless a prefix or the capital letter says otherwise.
        const bool capital = conversion == 'S' || conversion == 'C';
        // Lowercase follows the format's width and the capital takes the other one, so "%S" is
        // wide text in a narrow format and narrow text in a wide one.
        bool wide_text = wide_format != capital;
        if (format.size == Size::Wide || format.size == Size::Long)
            wide_text = true;
        else if (format.size == Size::Short)
            wide_text = false;

        switch (conversion) {
        case 'd':
        case 'i': {
            int64_t v;
            // Size::Long falls to the default and reads an int, since long is 32 bits on Windows.
            // Short and char arguments arrive promoted to int and are cut back, so "%hhd" of 255
            // prints -1.
            switch (format.size) {
            case Size::LongLong:
            case Size::Int64: v = va_arg(args, long long); break;
            case Size::Ptr: v = va_arg(args, intptr_t); break;
            case Size::Short: v = static_cast<short>(va_arg(args, int)); break;
            case Size::Char: v = static_cast<signed char>(va_arg(args, int)); break;
            default: v = va_arg(args, int); break;
            }
            // Negating in unsigned arithmetic also works for the most negative value, whose
            // magnitude, 2 to the power 63, does not fit in int64_t.
            const uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            put_number(sink, format, magnitude, v < 0, true, 10, false);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            switch (format.size) {
            case Size::LongLong:
            case Size::Int64: v = va_arg(args, unsigned long long); break;
            case Size::Ptr: v = va_arg(args, uintptr_t); break;
            case Size::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
            case Size::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
            default: v = va_arg(args, unsigned); break;
            }
            const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            put_number(sink, format, v, false, false, base, conversion == 'X');
            break;
        }
        case 'p': {
            FieldFormat pointer = format;
            // The precision replaces any given one and pads to full pointer width, 16 digits on a
            // 64-bit host.
            pointer.precision = static_cast<int>(2 * sizeof(void*));
            put_number(sink, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, false, 16, true);
            break;
        }
        case 'c':
        case 'C': {
            // The mask drops sign-extended bits, so a negative char becomes its byte value.
            const uint32_t unit = static_cast<uint32_t>(va_arg(args, int)) & (wide_text ? 0xFFFFu : 0xFFu);
            pad_field(sink, format, 1, true);
            sink.put_unit(unit, wide_text);
            pad_field(sink, format, 1, false);
            break;
        }
        case 's':
        case 'S':
            if (wide_text) {
                const WCHAR* s = va_arg(args, const WCHAR*);
                put_text(sink, format, s, text_length(s));
            } else {
                const char* s = va_arg(args, const char*);
                put_text(sink, format, s, text_length(s));
            }
            break;
        case 'Z':
            // Counted strings need no terminator. Length is in bytes and is halved here to count
            // WCHARs; a null descriptor or null buffer prints "(null)".
            if (format.size == Size::Wide || format.size == Size::Long) {
                const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
                const WCHAR* buffer = s ? s->Buffer : nullptr;
                put_text(sink, format, buffer, buffer ? s->Length / sizeof(WCHAR) : 0);
            } else {
                const ANSI_STRING* s = va_arg(args, const ANSI_STRING*);
                const char* buffer = s ? s->Buffer : nullptr;
                put_text(sink, format, buffer, buffer ? s->Length : 0);
            }
            break;
        // The argument is still consumed, so that later conversions read the right ones.
        case 'n':
            // Writing through a pointer from the format is never done.
            (void)va_arg(args, void*);
            break;
        default:
            // '%%', and conversions this dialect lacks (floating point), appear as they stand.
            sink.put(conversion);
            break;
        }
    }
    return sink.length;
}

} // namespace

size_t format(char* out, size_t capacity, const char* fmt, va_list args)
{
    return format_impl(out, capacity, fmt, args);
}

size_t format(WCHAR* out, size_t capacity, const WCHAR* fmt, va_list args)
{
    return format_impl(out, capacity, fmt, args);
}

} // namespace ntsim
