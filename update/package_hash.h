// The hash a package signature covers: a BLAKE2b-512 tree (libsodium) of a
// byte stream, so that the leaves can be hashed on several cores while the
// package check reads and digests the next bytes:
//   - the stream is cut into leaves of kPackageHashLeafSize bytes (the last
//     one shorter);
//   - leaf i: BLAKE2b-512 of its bytes, salt = i as 8 little-endian bytes
//     then 8 zero bytes, personalization kPackageHashLeafPersonal;
//   - the package hash: BLAKE2b-512 of every leaf digest in order, then the
//     stream's length as 8 little-endian bytes, personalization
//     kPackageHashRootPersonal.
// Distinct personalizations keep a leaf from passing for the root, the salt
// keeps leaves from being moved, the length ends the stream. The result
// does not depend on the number of threads: helper threads "PackageHash"
// hash the leaves; without them (they cannot be started) the caller's
// thread does, with the same result.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct PackageHash;

constexpr size_t kPackageHashSize = 64;  // BLAKE2b-512
constexpr size_t kPackageHashLeafSize = 256 * 1024;
// BLAKE2b personalizations, 16 bytes each (the text and zero bytes).
constexpr const char kPackageHashLeafPersonal[] = "FPSG leaf";
constexpr const char kPackageHashRootPersonal[] = "FPSG root";
// Helper threads, and the leaves in flight: the memory the hash holds.
constexpr int kPackageHashWorkers = 3;
constexpr int kPackageHashBlocks = 2 * kPackageHashWorkers + 2;

// Starts a hash. Owned by the caller, who ends it with PackageHash_Final or
// PackageHash_Abort. Null when there is no memory (or libsodium cannot start).
PackageHash* PackageHash_Begin(void);
// Adds nLen bytes of pData (copied: the caller may reuse its buffer at once).
void PackageHash_Update(PackageHash* pHash, const unsigned char* pData, size_t nLen);
// The hash of every byte added, into pOut (kPackageHashSize bytes); waits
// for the helpers and releases the hash. 0, or -1 for a null hash.
int PackageHash_Final(PackageHash* pHash, unsigned char* pOut);
// Releases the hash without a result (a validation that failed midway).
void PackageHash_Abort(PackageHash* pHash);
// Bytes added so far.
uint64_t PackageHash_Length(const PackageHash* pHash);
