// The hash a package signature covers: BLAKE2b-512 (libsodium) of a byte
// stream, unkeyed. The bytes are handed over as the package is read; a
// helper thread "PackageHash" hashes them in blocks while the caller reads
// and digests the next ones, so a signed package costs about the time of
// its MD5 pass alone where a second core is free. Without the thread (it
// cannot be started) the caller's thread hashes them itself, with the same
// result.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct PackageHash;

// The digest size: BLAKE2b-512.
constexpr size_t kPackageHashSize = 64;
// Bytes handed to the helper at once, and the blocks in flight: the memory
// the hash holds besides libsodium's state.
constexpr size_t kPackageHashBlockSize = 256 * 1024;
constexpr int kPackageHashBlocks = 3;

// Starts a hash. Owned by the caller, who ends it with PackageHash_Final or
// PackageHash_Abort. Null when there is no memory (or libsodium cannot start).
PackageHash* PackageHash_Begin(void);
// Adds nLen bytes of pData (copied: the caller may reuse its buffer at once).
void PackageHash_Update(PackageHash* pHash, const unsigned char* pData, size_t nLen);
// The digest of every byte added, into pOut (kPackageHashSize bytes); waits
// for the helper and releases the hash. 0, or -1 for a null hash.
int PackageHash_Final(PackageHash* pHash, unsigned char* pOut);
// Releases the hash without a digest (a validation that failed midway).
void PackageHash_Abort(PackageHash* pHash);
// Bytes added so far.
uint64_t PackageHash_Length(const PackageHash* pHash);
