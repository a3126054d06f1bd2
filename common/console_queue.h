// Text for standard output written by a thread of its own, in the order it
// was handed over: a request thread copies its text into a ring and goes
// on, and the writer puts out all that waits with one write(2) per wake-up,
// however slow the terminal or the pipe behind standard output is.
#pragma once

#include <stddef.h>

// The ring's size. A caller whose text does not fit waits until the writer
// has made room: nothing is ever dropped. Text longer than the ring is
// written by the caller itself, after what waits.
constexpr size_t kConsoleQueueBytes = 64 * 1024;

// Hands nLen bytes of pszText to the writer (started on first use).
void Common_Console_Write(const char* pszText, size_t nLen);
// Hands nParts texts (apszParts[i], anLens[i] bytes each) over as one: no
// other text lands between them. Parts that are none or empty are skipped.
void Common_Console_WriteParts(const char* const* apszParts, const size_t* anLens, int nParts);
// Puts nLen bytes of pszText out in their place after every text handed over
// before: written at once by the caller when nothing waits in the ring (as a
// program that never hands text over always finds it), handed to the writer
// behind what waits otherwise.
void Common_Console_Print(const char* pszText, size_t nLen);
// Returns once everything handed over before the call is written and flushed.
void Common_Console_Flush(void);
