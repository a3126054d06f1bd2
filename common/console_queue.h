// Text for standard output written by a thread of its own, in the order it
// was handed over: a request thread copies its text into a ring and goes
// on, and the writer puts out all that waits with one write, however slow
// the terminal or the pipe behind standard output is.
#pragma once

#include <stddef.h>

// The ring's size. A caller whose text does not fit waits until the writer
// has made room: nothing is ever dropped. Text longer than the ring is
// written by the caller itself, after what waits.
constexpr size_t kConsoleQueueBytes = 64 * 1024;

// Hands nLen bytes of pszText to the writer (started on first use).
void Common_Console_Write(const char* pszText, size_t nLen);
// Returns once everything handed over before the call is written and flushed.
void Common_Console_Flush(void);
