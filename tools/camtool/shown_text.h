// Text a camera sent, made safe for the installer's terminal before camtool
// keeps it: a reply must not move the cursor, clear the screen or retitle
// the window. Every control character is shown in caret form ("^[" for ESC,
// "^M" for a carriage return, "^?" for DEL); a C1 control (U+0080 to U+009F)
// and every byte that is not part of a valid UTF-8 character become "?".
// Printable text, UTF-8 included, passes unchanged.
#pragma once

#include <stddef.h>

// Copies pszIn (none: an empty text) into pszOut of nSize bytes, made safe
// as above; always terminated when nSize > 0, cut between characters.
void Camtool_CopyShown(char* pszOut, size_t nSize, const char* pszIn);
