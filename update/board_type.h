// The board type a package is checked against: from the device's serial
// number, or from a board-type file beside the package. The worker and
// camtool work it out the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Serial-number characters that make the board type.
constexpr size_t kUpdateBoardTypeSerialChars = 4;

// Board type from a serial number: its first four characters read as
// hexadecimal; 0 with no serial number or one that does not begin with a
// hexadecimal digit.
uint32_t Update_BoardTypeFromSerial(const char* pszSerial);
// Board type from the text of a board-type file ("#1a2b#"): 0 and the value
// in *puBoardType, or -1 when the text names none.
int Update_BoardTypeFromText(const char* pszText, size_t nLen, uint32_t* puBoardType);
