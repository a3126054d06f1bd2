// Base64 with the standard alphabet and "=" padding: Basic authorization
// values and message bodies that are not JSON.
#pragma once

// Encodes nCount bytes; returns a new text of 4 * ceil(nCount / 3)
// characters (released with Common_Mem_Free), or null when memory runs out.
// Absent bytes or a count of 0 or less give an empty text. *pnLen, when
// given, is cleared first and receives the text length.
char* Common_Base64_Encode(const unsigned char* pBytes, int nCount, int* pnLen);

// Decodes nCount characters; characters outside the alphabet (and not "=")
// are skipped. Every started group of four yields three bytes, less the
// padding: at most two "=" ending the last group. Returns a new block
// (released with Common_Mem_Free) holding the bytes and a zero byte after
// them, or null when memory runs out; absent text or a count of 0 or less
// gives an empty block. *pnLen, when given, receives the decoded length,
// which is never negative.
unsigned char* Common_Base64_Decode(const char* pszText, int nCount, int* pnLen);
