// The web page's files, built into camtool from tools/camtool/web/ when it
// is compiled (cmake/embed.cmake), so the page needs nothing from outside.
#pragma once

#include <stddef.h>

struct UiAsset {
  const char* pszPath;  // as requested, e.g. "/app.js"
  const char* pszType;  // its Content-Type
  const unsigned char* pData;
  size_t nSize;
};

extern const UiAsset kUiAssets[];
extern const int kUiAssetCount;
