// Byte order of the wire formats, in one place: little-endian (the module
// frame, its fragment extension, the package container) and network order
// (TFTP, ARP). Each value is read and written byte by byte, so a buffer needs
// no alignment and no record is ever cast over one.
#pragma once

#include <stdint.h>

inline uint16_t Update_GetLe16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

inline uint32_t Update_GetLe32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t Update_GetLe64(const uint8_t* p) {
  return (uint64_t)Update_GetLe32(p) | ((uint64_t)Update_GetLe32(p + 4) << 32);
}

inline void Update_PutLe16(uint8_t* p, uint16_t u) {
  p[0] = (uint8_t)u;
  p[1] = (uint8_t)(u >> 8);
}

inline void Update_PutLe32(uint8_t* p, uint32_t u) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(u >> (8 * i));
}

inline void Update_PutLe64(uint8_t* p, uint64_t u) {
  Update_PutLe32(p, (uint32_t)u);
  Update_PutLe32(p + 4, (uint32_t)(u >> 32));
}

inline uint16_t Update_GetBe16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

inline uint32_t Update_GetBe32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline uint64_t Update_GetBe64(const uint8_t* p) {
  return ((uint64_t)Update_GetBe32(p) << 32) | (uint64_t)Update_GetBe32(p + 4);
}

inline void Update_PutBe16(uint8_t* p, uint16_t u) {
  p[0] = (uint8_t)(u >> 8);
  p[1] = (uint8_t)u;
}

inline void Update_PutBe32(uint8_t* p, uint32_t u) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(u >> (24 - 8 * i));
}

inline void Update_PutBe64(uint8_t* p, uint64_t u) {
  Update_PutBe32(p, (uint32_t)(u >> 32));
  Update_PutBe32(p + 4, (uint32_t)u);
}
