// Backslash escapes of command-line texts such as a field delimiter.
#pragma once

#include <string>
#include <string_view>

namespace vq9 {

// Decodes the escapes of `text` (its UTF-8 bytes): \t \n \r \\ \' \" \a \b
// \f \v, backslash-newline (nothing), \ooo (one to three octal digits), \xhh,
// \uhhhh and \Uhhhhhhhh; a backslash before any other character stays with
// it. Every other byte stands for itself, so the result is one byte per
// character. A malformed escape (\x with fewer than two hex digits, a
// trailing backslash, \N{...}) or a character above U+00FF fails with
// KindError "UnicodeDecodeError" (code kFailed: it ends the command as any
// unhandled error does).
std::string decode_escapes(std::string_view text);

}  // namespace vq9
