// The build's version: the project's version number, set once in the build
// (CMakeLists.txt), and the git commit the programs were built from.
#pragma once

#include <stddef.h>

// Room for a version line with a program name of a few dozen characters.
constexpr size_t kVersionLineSize = 128;

// The version number, such as "1.0.0".
const char* Common_Version(void);
// The commit's short hash, with "+dirty" when the tracked files differed
// from it; "unknown" when the tree was not a git checkout.
const char* Common_Commit(void);
// The one line every program answers --version with, without a newline:
// "PROGRAM 1.0.0 (commit 1a2b3c4)". snprintf's result: the length of the
// whole line, which was cut when it is nSize or more.
int Common_VersionLine(const char* pszProgram, char* pszLine, size_t nSize);
