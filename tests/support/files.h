// Small file helpers shared by the tests: whole files read and written as
// bytes, existence, and a file's MD5 digest.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "message/digest.h"

inline std::string ReadFile(const std::string& sPath) {
  std::ifstream f(sPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& sPath, const std::string& sText) {
  std::ofstream f(sPath, std::ios::binary);
  f << sText;
}

inline bool Exists(const std::string& sPath) { return access(sPath.c_str(), F_OK) == 0; }

// The MD5 digest of a file as lower-case hexadecimal text; empty when it cannot be read.
inline std::string Md5Of(const std::string& sPath) {
  char szHex[33] = {0};
  unsigned char aRaw[16];
  if (Common_Md5_File(sPath.c_str(), aRaw, szHex) != 0) return "";
  return szHex;
}
