// What the camera trusts: the public keys in its key folder, the
// "allow-downgrade" switch beside them, and the record of the highest signed
// version installed. They are root-only settings: they arrive with the
// firmware (a file item of a signed package, for instance) and no request
// of the protocol changes them.
//
// A key file, the folder or the switch that another user could have
// written (group or world writable, or owned by someone other than root or
// the service's own user) is refused and logged. A refused key still counts
// as a key file, so a camera that has any key file never falls back to
// taking unsigned packages.
#pragma once

#include <stdint.h>

#include "update/signature.h"

// The camera's settings folder, and the names the update trust takes in it.
// A package that empties the folder (its clear-configuration flag) leaves
// these two: dropping them would let unsigned or older firmware in.
constexpr const char* kSignatureConfigDir = "/usr/etc/cfgfiles/";
constexpr const char* kSignatureKeyDirName = "update-keys";
constexpr const char* kSignatureVersionName = "update-signed-version";

// The key folder: every "*.pub" file in it is a trusted public key.
constexpr const char* kSignatureKeyDir = "/usr/etc/cfgfiles/update-keys/";
constexpr const char* kSignatureKeySuffix = ".pub";
// A file of this name in the key folder lets a lower signed version install.
constexpr const char* kSignatureAllowDowngrade = "allow-downgrade";
// The highest signed version installed, beside the session journal: one
// line of decimal digits, replaced whole (temporary file, fsync, rename).
constexpr const char* kSignatureVersionFile = "/usr/etc/cfgfiles/update-signed-version";
// Longest version record read; anything longer is unreadable.
constexpr size_t kSignatureVersionFileMax = 32;

// The camera's settings for one package check.
struct SignatureSettings {
  SignatureKeyring tKeys;
  int bAllowDowngrade;
  int nVersionState;  // SignatureVersionState of the record
  uint64_t uVersion;  // the record's version (0 without one)
  uint64_t uFloor;    // what SignatureCheck::uVersionFloor gets
};

enum SignatureVersionState {
  SIG_VERSION_NONE = 0,    // no record: nothing signed installed yet
  SIG_VERSION_READ,        // uVersion read
  SIG_VERSION_UNREADABLE,  // a record that is not a version: every signed
                           // version is refused until allow-downgrade
};

// Reads the key folder pszKeyDir and the version record pszVersionFile into
// *pSettings, logging (system log) each file refused and why. Always fills
// the record; 0, or -1 when the folder exists but cannot be read (then it
// counts as holding a refused key).
int Signature_LoadSettings(const char* pszKeyDir, const char* pszVersionFile, SignatureSettings* pSettings);

// One public key file, for the tools (no ownership rule). 0, or -1 with a
// reason in pszError.
int Signature_LoadPublicKeyFile(const char* pszPath, SignatureKey* pKey, char* pszError, size_t nErrorSize);

// The version record: SIG_VERSION_NONE, _READ (with *puVersion) or
// _UNREADABLE.
int Signature_ReadVersionFile(const char* pszPath, uint64_t* puVersion);
// Replaces the record with uVersion: a temporary file beside it, written
// and fsync'd, renamed over it, the folder fsync'd. 0 or -1 (the old record
// then stays as it was).
int Signature_WriteVersionFile(const char* pszPath, uint64_t uVersion);

// The command that empties kSignatureConfigDir as "rm -rf DIR*" does (its
// visible entries) but for the key folder and the version record, into
// pszOut. 0, or -1 when it does not fit.
int Signature_ClearConfigCommand(char* pszOut, size_t nSize);
