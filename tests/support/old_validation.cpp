// The container validation of a camera that does not know signatures: this
// program is compiled by tests/system/signed_old_camera_test.sh against
// update/package.{h,cpp} as they were before the signature item existed
// (taken from git), and checks one package file the way such a camera's
// CreateTaskFile does, digests included.
//   old_validation PACKAGE
// Prints "item I type T length L" per item the walk hands to the
// application, then "valid" (exit 0), or the refusal (exit 1).
#include <stdio.h>

#include "update/package.h"

namespace {

int static_Print(void* /*pUser*/, int nIndex, uint32_t /*uOffset*/, const PackageItemHeader* pItem, FILE* /*pFile*/,
                 const unsigned char* /*pData*/) {
  printf("item %d type %u length %u\n", nIndex, pItem->UpdataType, pItem->uDataLen);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: old_validation PACKAGE\n");
    return 2;
  }
  static PackageInfo tInfo;
  PackageFault tFault = {};
  PackageCheck tCheck = {"CreateTaskFile", nullptr, 0, 0};
  if (Package_CheckFileAndWalk(argv[1], &tCheck, &tInfo, &tFault, static_Print, nullptr) != 0) {
    char szLine[256];
    printf("refused: %s\n", Package_FaultText(&tFault, szLine, sizeof szLine));
    return 1;
  }
  printf("valid\n");
  return 0;
}
