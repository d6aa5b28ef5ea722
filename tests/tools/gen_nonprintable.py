#!/usr/bin/env python3
"""Prints the table of non-printable code point ranges used by repr_str.

A code point is non-printable when str.isprintable() is false for it (the
Unicode categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the space).
Paste the output between the table markers in src/common/display.cpp.
"""
import unicodedata


def ranges():
    out, start = [], None
    for cp in range(0x110000):
        nonprintable = not chr(cp).isprintable()
        if nonprintable and start is None:
            start = cp
        elif not nonprintable and start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def main():
    rs = ranges()
    print(f"// Unicode {unicodedata.unidata_version}: {len(rs)} ranges.")
    print(f'constexpr std::string_view kUnicodeVersion = "{unicodedata.unidata_version}";')
    print("constexpr CodePointRange kNonPrintable[] = {")
    line = "   "
    for a, b in rs:
        item = f" {{0x{a:X}, 0x{b:X}}},"
        if len(line) + len(item) > 110:
            print(line)
            line = "   "
        line += item
    print(line)
    print("};")


if __name__ == "__main__":
    main()
