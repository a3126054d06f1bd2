#include "common/version.h"

#include <stdio.h>

// Generated in the build tree by cmake/version.cmake.
#include "common/build_version.h"

const char* Common_Version(void) { return CAM_BUILD_VERSION; }

const char* Common_Commit(void) { return CAM_BUILD_COMMIT; }

int Common_VersionLine(const char* pszProgram, char* pszLine, size_t nSize) {
  return snprintf(pszLine, nSize, "%s %s (commit %s)", pszProgram, CAM_BUILD_VERSION, CAM_BUILD_COMMIT);
}
