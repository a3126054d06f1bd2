// pkgtool: builds update packages from a manifest, lists and verifies them.
// The checks are the service's own (update/package.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Exit statuses.
constexpr int PKGTOOL_EXIT_OK = 0;
constexpr int PKGTOOL_EXIT_INVALID = 1;  // the package is refused, or the build failed
constexpr int PKGTOOL_EXIT_USAGE = 2;

// The builder accepts more items and board types than a valid package holds,
// so that packages over those limits can be made on purpose.
constexpr uint32_t kPkgtoolMaxItems = 64;
constexpr uint32_t kPkgtoolMaxBoardTypes = 512;
// A manifest is a small JSON document.
constexpr long kPkgtoolManifestMax = 1024 * 1024;
// Item content is copied and digested in pieces of this size.
constexpr size_t kPkgtoolCopyBlock = 256 * 1024;

// A package fault as one line of text.
constexpr size_t kPkgtoolFaultSize = 256;

// pkgtool build MANIFEST OUT
int Pkgtool_Build(const char* pszManifest, const char* pszOut);
// pkgtool list [--json] PKG
int Pkgtool_List(const char* pszPackage, int bJson);
// pkgtool verify [--board TYPE] [--trace] [--pubkey NAME.pub] PKG (pszPubKey: null for none)
int Pkgtool_Verify(const char* pszPackage, uint32_t uBoardType, int bTrace, const char* pszPubKey);
// pkgtool keygen NAME: NAME.key (mode 0600) and NAME.pub, both new.
int Pkgtool_Keygen(const char* pszName);
// pkgtool sign --key NAME.key [--version N] PKG: PKG replaced whole by the
// same items and a signature item last (an old one at the end replaced).
// Without bVersion the version of the signature replaced, else 0.
int Pkgtool_Sign(const char* pszKey, int bVersion, uint64_t uVersion, const char* pszPackage);

// Checks the package at pszPackage as the camera does before it takes it,
// every item's digest aside. 0, or -1 with the refusal in pszFault.
int Pkgtool_CheckStructure(const char* pszPackage, char* pszFault, size_t nFaultSize);

// Reads "123", "0x7b" or "0173" (the whole text) into a 32-bit word. 0 or -1.
int Pkgtool_ParseU32(const char* pszText, uint32_t* puValue);
// The same for an unsigned 64-bit number.
int Pkgtool_ParseU64(const char* pszText, uint64_t* puValue);
// Prints pszText as a JSON string (quotes included) to standard output.
void Pkgtool_PrintJsonString(const char* pszText, size_t nLen);
