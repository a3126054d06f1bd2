// Message digests: MD5 (RFC 1321), SHA-1 and SHA-256 (FIPS 180-4), and HMAC
// (RFC 2104) over SHA-1 and SHA-256, all in one shape. A handle is created
// into the caller's variable, fed any number of times, finished once and
// destroyed; the _Data operations do all four for one buffer.
//
// Every result is 0 on success and -1 on failure. Outputs come in two optional
// forms: the raw digest bytes (pRaw, COMMON_*_DIGEST_SIZE bytes) and the
// lower-case hexadecimal text with its terminator (pszHex, COMMON_*_HEX_SIZE
// bytes). A handle computes one digest: after Final it refuses Update and
// Final (-1) and is only destroyed.
#pragma once

#include <stddef.h>

constexpr int COMMON_MD5_DIGEST_SIZE = 16;
constexpr int COMMON_MD5_HEX_SIZE = 2 * COMMON_MD5_DIGEST_SIZE + 1;
constexpr int COMMON_SHA1_DIGEST_SIZE = 20;
constexpr int COMMON_SHA1_HEX_SIZE = 2 * COMMON_SHA1_DIGEST_SIZE + 1;
constexpr int COMMON_SHA256_DIGEST_SIZE = 32;
constexpr int COMMON_SHA256_HEX_SIZE = 2 * COMMON_SHA256_DIGEST_SIZE + 1;

// Bytes per read of the _File operations, from one tagged buffer: large
// enough that a 256 MiB package costs few system calls, small enough for a
// camera's heap.
constexpr int COMMON_DIGEST_FILE_BLOCK = 64 * 1024;

// ---- MD5 ----
struct CommonMd5;
typedef CommonMd5* Common_Md5Handle;

// Allocates a fresh context into *phMd5 (tag "Common_Md5_Create"). -1 when
// phMd5 is null or memory runs out.
int Common_Md5_Create(Common_Md5Handle* phMd5);
// Feeds nCount bytes. A count of 0 or less adds nothing and gives 0. -1
// without a handle, on a finished handle, or for null bytes with a count above 0.
int Common_Md5_Update(Common_Md5Handle hMd5, const void* pData, int nCount);
// Finishes the digest and writes it to whichever outputs are given (both may
// be null: the handle is finished all the same). -1 without a handle or when
// already finished.
int Common_Md5_Final(Common_Md5Handle hMd5, unsigned char* pRaw, char* pszHex);
// Releases the handle and clears *phMd5. -1 when phMd5 or *phMd5 is null.
int Common_Md5_Destroy(Common_Md5Handle* phMd5);
// Digest of one buffer. -1 for a count below 1, null bytes, or both outputs null.
int Common_Md5_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex);
// Digest of a whole file, opened "rb" and read in COMMON_DIGEST_FILE_BLOCK
// pieces. -1 when the path or both outputs are null, the file cannot be opened,
// memory runs out, or a read fails (nothing is written then); errno says why.
int Common_Md5_File(const char* pszPath, unsigned char* pRaw, char* pszHex);

// ---- SHA-1 ----
struct CommonSha1;
typedef CommonSha1* Common_Sha1Handle;

// As for MD5 (tag "Common_Sha1_Create").
int Common_Sha1_Create(Common_Sha1Handle* phSha1);
// Null bytes or a count of 0 or less add nothing and give 0; -1 without a
// handle or on a finished handle.
int Common_Sha1_Update(Common_Sha1Handle hSha1, const void* pData, int nCount);
int Common_Sha1_Final(Common_Sha1Handle hSha1, unsigned char* pRaw, char* pszHex);
int Common_Sha1_Destroy(Common_Sha1Handle* phSha1);
// Create, update, final, destroy in one call. A count of 0 gives the digest of
// the empty message; -1 for a negative count or null bytes with a count above 0.
int Common_Sha1_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex);
// As Common_Md5_File (buffer tag "Common_Sha1_File").
int Common_Sha1_File(const char* pszPath, unsigned char* pRaw, char* pszHex);

// ---- SHA-256 ----
struct CommonSha256;
typedef CommonSha256* Common_Sha256Handle;

// As for SHA-1, with the 32-byte digest (tags "Common_Sha256_Create",
// "Common_Sha256_File").
int Common_Sha256_Create(Common_Sha256Handle* phSha256);
int Common_Sha256_Update(Common_Sha256Handle hSha256, const void* pData, int nCount);
int Common_Sha256_Final(Common_Sha256Handle hSha256, unsigned char* pRaw, char* pszHex);
int Common_Sha256_Destroy(Common_Sha256Handle* phSha256);
int Common_Sha256_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex);
int Common_Sha256_File(const char* pszPath, unsigned char* pRaw, char* pszHex);

// ---- HMAC-SHA1 and HMAC-SHA256 (64-byte block) ----
struct CommonHMacSha1;
typedef CommonHMacSha1* Common_HMacSha1Handle;
struct CommonHMacSha256;
typedef CommonHMacSha256* Common_HMacSha256Handle;

// Allocates a context keyed with nKeyLen bytes of pKey (tag
// "Common_HMacSha1_Create"). A key longer than 64 bytes is replaced by its
// SHA-1 digest; a null key or a negative length is the empty key. -1 when
// phHMac is null or memory runs out.
int Common_HMacSha1_Create(Common_HMacSha1Handle* phHMac, const void* pKey, int nKeyLen);
// -1 without a handle, on a finished handle, without bytes, or for a count of 0 or less.
int Common_HMacSha1_Update(Common_HMacSha1Handle hHMac, const void* pData, int nCount);
int Common_HMacSha1_Final(Common_HMacSha1Handle hHMac, unsigned char* pRaw, char* pszHex);
int Common_HMacSha1_Destroy(Common_HMacSha1Handle* phHMac);
// Create, update, final, destroy in one call; -1 when any of them fails.
int Common_HMacSha1_Data(const void* pKey, int nKeyLen, const void* pData, int nCount, unsigned char* pRaw,
                         char* pszHex);

// As for HMAC-SHA1 with SHA-256 inside and the 32-byte digest; a key longer
// than 64 bytes is replaced by its SHA-256 digest.
int Common_HMacSha256_Create(Common_HMacSha256Handle* phHMac, const void* pKey, int nKeyLen);
int Common_HMacSha256_Update(Common_HMacSha256Handle hHMac, const void* pData, int nCount);
int Common_HMacSha256_Final(Common_HMacSha256Handle hHMac, unsigned char* pRaw, char* pszHex);
int Common_HMacSha256_Destroy(Common_HMacSha256Handle* phHMac);
int Common_HMacSha256_Data(const void* pKey, int nKeyLen, const void* pData, int nCount, unsigned char* pRaw,
                           char* pszHex);
