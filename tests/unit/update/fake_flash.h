// An in-process flash under the writers' table of system calls: MTD devices
// with NOR or NAND geometry and bad blocks, eMMC block devices, the text of
// "/proc/mtd" and "/proc/cmdline", and fault switches for the error paths.
//
// NAND pages are written whole and only when erased; NOR writes can only
// clear bits; both as the chips do, so a missed erase shows in the content.
#pragma once

#include <errno.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "update/mtd_writer.h"

class FakeFlash {
 public:
  struct Device {
    bool bMtd = false;
    bool bText = false;  // a /proc file: read only
    mtd_info_user tInfo{};
    std::vector<uint8_t> aData;
    std::set<uint32_t> aBadBlocks;  // block numbers
  };
  struct Handle {
    std::string sPath;
    int64_t nPos = 0;
  };

  std::map<std::string, Device> devices;
  std::map<int, Handle> fds;

  // Fault switches. Write numbers count every write call from 1.
  int nFailWriteNo = 0;           // this write fails with EIO
  int nShortWriteNo = 0;          // this write stores half and returns that
  int64_t nFailWriteOffset = -1;  // the first write starting at this offset fails with EIO
  int nZeroWrites = 0;            // write returns 0 from this write on
  size_t nWriteCap = 0;           // no write stores more than this (0: no cap)
  int64_t nFailEraseOffset = -1;  // MEMERASE reaching the block at this offset fails there
  bool bRefuseSetBad = false;     // MEMSETBADBLOCK fails
  bool bFailGetBad = false;       // MEMGETBADBLOCK fails
  bool bFailFsync = false;
  // Writes that did not stick: this write reports every byte written and
  // stores none; the byte at this device offset reads back changed (its
  // lowest bit flipped) once a write has covered it.
  int nLostWriteNo = 0;
  int64_t nFlipOffset = -1;
  std::function<void()> onWrite;  // called before each write is handled

  // What happened.
  int nOpens = 0;
  std::vector<std::string> aOpened;
  int nWrites = 0;
  std::vector<size_t> aWriteSizes;
  std::vector<int64_t> aWriteOffsets;
  std::vector<uint32_t> aErased;  // offsets of erased blocks, in order
  int nEraseCalls = 0;            // MEMERASE calls (one may erase several blocks)
  std::vector<int64_t> aMarkedBad;
  int nFsyncs = 0;
  int nFsyncsBeforeClose = 0;  // fsync seen on a descriptor before its close
  int nCacheDrops = 0;         // BLKFLSBUF on a block device
  int nReads = 0;

  FakeFlash() {
    s_pCurrent = this;
    m_pPrev = Flash_SetOs(&s_tOs);
  }
  ~FakeFlash() {
    Flash_SetOs(m_pPrev);
    s_pCurrent = nullptr;
  }

  // An MTD device "/dev/mtdN" of the given geometry, filled with 0x00 so
  // that an erase shows.
  Device& AddMtd(int nIndex, uint8_t uType, uint32_t uSize, uint32_t uEraseSize, uint32_t uWriteSize) {
    Device& d = devices["/dev/mtd" + std::to_string(nIndex)];
    d.bMtd = true;
    d.tInfo.type = uType;
    d.tInfo.size = uSize;
    d.tInfo.erasesize = uEraseSize;
    d.tInfo.writesize = uWriteSize;
    d.tInfo.oobsize = uType == MTD_NANDFLASH ? 64 : 0;
    d.aData.assign(uSize, 0x00);
    return d;
  }
  Device& AddNand(int nIndex, uint32_t uBlocks) {
    return AddMtd(nIndex, MTD_NANDFLASH, uBlocks * kNandBlock, kNandBlock, kNandPage);
  }
  Device& AddBlock(const std::string& sPath, size_t nSize) {
    Device& d = devices[sPath];
    d.aData.assign(nSize, 0x00);
    return d;
  }
  void SetText(const std::string& sPath, const std::string& sText) {
    Device& d = devices[sPath];
    d.bText = true;
    d.aData.assign(sText.begin(), sText.end());
  }
  std::vector<uint8_t>& Data(const std::string& sPath) { return devices.at(sPath).aData; }

  static constexpr uint32_t kNandPage = 2048;
  static constexpr uint32_t kNandBlock = 128 * 1024;

 private:
  static FakeFlash* s_pCurrent;
  static const Flash_Os s_tOs;
  const Flash_Os* m_pPrev = nullptr;
  int m_nNextFd = 100;
  std::set<int> m_aSynced;

  // The device behind an open descriptor; null with errno EBADF for another.
  Device* Dev(int nFd) {
    auto it = fds.find(nFd);
    if (it == fds.end()) {
      errno = EBADF;
      return nullptr;
    }
    return &devices.at(it->second.sPath);
  }

  static int Open(const char* pszPath, int /*nFlags*/) {
    FakeFlash* f = s_pCurrent;
    f->nOpens++;
    f->aOpened.push_back(pszPath);
    if (f->devices.count(pszPath) == 0) {
      errno = ENOENT;
      return -1;
    }
    int nFd = f->m_nNextFd++;
    f->fds[nFd] = Handle{pszPath, 0};
    return nFd;
  }

  static int Ioctl(int nFd, unsigned long uRequest, void* pArg) {
    FakeFlash* f = s_pCurrent;
    Device* d = f->Dev(nFd);
    if (d == nullptr) return -1;
    if (uRequest == BLKGETSIZE64 && !d->bMtd && !d->bText) {
      *(uint64_t*)pArg = d->aData.size();
      return 0;
    }
    if (uRequest == BLKFLSBUF && !d->bMtd && !d->bText) {
      f->nCacheDrops++;
      return 0;
    }
    if (!d->bMtd) {
      errno = ENOTTY;
      return -1;
    }
    const mtd_info_user& tInfo = d->tInfo;
    switch (uRequest) {
      case MEMGETINFO:
        *(mtd_info_user*)pArg = tInfo;
        return 0;
      case MEMERASE: {
        const erase_info_user* e = (const erase_info_user*)pArg;
        f->nEraseCalls++;
        if (e->start % tInfo.erasesize != 0 || e->length % tInfo.erasesize != 0 ||
            (uint64_t)e->start + e->length > tInfo.size) {
          errno = EIO;
          return -1;
        }
        // Block by block, as the kernel does: the blocks before a failing one stay erased.
        for (uint32_t a = e->start; a < e->start + e->length; a += tInfo.erasesize) {
          if (d->aBadBlocks.count(a / tInfo.erasesize) != 0 || (int64_t)a == f->nFailEraseOffset) {
            errno = EIO;
            return -1;
          }
          memset(d->aData.data() + a, 0xFF, tInfo.erasesize);
          f->aErased.push_back(a);
        }
        return 0;
      }
      case MEMGETBADBLOCK: {
        if (f->bFailGetBad) {
          errno = EIO;
          return -1;
        }
        loff_t nOff = *(loff_t*)pArg;
        return d->aBadBlocks.count((uint32_t)(nOff / tInfo.erasesize)) != 0 ? 1 : 0;
      }
      case MEMSETBADBLOCK: {
        if (f->bRefuseSetBad) {
          errno = EIO;
          return -1;
        }
        loff_t nOff = *(loff_t*)pArg;
        d->aBadBlocks.insert((uint32_t)(nOff / tInfo.erasesize));
        f->aMarkedBad.push_back(nOff);
        return 0;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  static ssize_t Read(int nFd, void* pBuf, size_t nLen) {
    FakeFlash* f = s_pCurrent;
    Device* d = f->Dev(nFd);
    if (d == nullptr) return -1;
    Handle& h = f->fds[nFd];
    f->nReads++;
    if (h.nPos >= (int64_t)d->aData.size()) return 0;
    size_t n = std::min(nLen, d->aData.size() - (size_t)h.nPos);
    memcpy(pBuf, d->aData.data() + h.nPos, n);
    h.nPos += (int64_t)n;
    return (ssize_t)n;
  }

  static ssize_t Write(int nFd, const void* pBuf, size_t nLen) {
    FakeFlash* f = s_pCurrent;
    if (f->onWrite) f->onWrite();
    Device* d = f->Dev(nFd);
    if (d == nullptr || d->bText) {
      errno = EBADF;
      return -1;
    }
    Handle& h = f->fds[nFd];
    const int nNo = ++f->nWrites;
    f->aWriteSizes.push_back(nLen);
    f->aWriteOffsets.push_back(h.nPos);
    if (nNo == f->nFailWriteNo || h.nPos == f->nFailWriteOffset) {
      if (h.nPos == f->nFailWriteOffset) f->nFailWriteOffset = -1;
      errno = EIO;
      return -1;
    }
    if (f->nZeroWrites != 0 && nNo >= f->nZeroWrites) return 0;
    if (nNo == f->nLostWriteNo) {
      h.nPos += (int64_t)nLen;
      return (ssize_t)nLen;
    }
    size_t n = nLen;
    if (nNo == f->nShortWriteNo) n = nLen / 2;
    if (f->nWriteCap != 0) n = std::min(n, f->nWriteCap);
    if (h.nPos + (int64_t)n > (int64_t)d->aData.size()) {
      errno = ENOSPC;
      return -1;
    }
    const uint8_t* p = (const uint8_t*)pBuf;
    uint8_t* q = d->aData.data() + h.nPos;
    if (d->bMtd && d->tInfo.type == MTD_NANDFLASH) {
      const mtd_info_user& tInfo = d->tInfo;
      if (h.nPos % tInfo.writesize != 0 || nLen % tInfo.writesize != 0 ||
          d->aBadBlocks.count((uint32_t)(h.nPos / tInfo.erasesize)) != 0) {
        errno = EIO;
        return -1;
      }
      for (size_t i = 0; i < n; i++) {
        if (q[i] != 0xFF) {  // a page is programmed once per erase
          errno = EIO;
          return -1;
        }
      }
      memcpy(q, p, n);
    } else if (d->bMtd) {
      for (size_t i = 0; i < n; i++) q[i] &= p[i];
    } else {
      memcpy(q, p, n);
    }
    if (f->nFlipOffset >= h.nPos && f->nFlipOffset < h.nPos + (int64_t)n) d->aData[(size_t)f->nFlipOffset] ^= 0x01;
    h.nPos += (int64_t)n;
    return (ssize_t)n;
  }

  static int64_t Lseek(int nFd, int64_t nOffset, int nWhence) {
    FakeFlash* f = s_pCurrent;
    Device* d = f->Dev(nFd);
    if (d == nullptr) return -1;
    Handle& h = f->fds[nFd];
    int64_t nBase = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? h.nPos : (int64_t)d->aData.size();
    if (nBase + nOffset < 0) {
      errno = EINVAL;
      return -1;
    }
    h.nPos = nBase + nOffset;
    return h.nPos;
  }

  static int Fsync(int nFd) {
    FakeFlash* f = s_pCurrent;
    f->nFsyncs++;
    if (f->bFailFsync) {
      errno = EIO;
      return -1;
    }
    f->m_aSynced.insert(nFd);
    return 0;
  }

  static int Close(int nFd) {
    FakeFlash* f = s_pCurrent;
    if (f->fds.erase(nFd) == 0) {
      errno = EBADF;
      return -1;
    }
    if (f->m_aSynced.erase(nFd) != 0) f->nFsyncsBeforeClose++;
    return 0;
  }
};

inline FakeFlash* FakeFlash::s_pCurrent = nullptr;
inline const Flash_Os FakeFlash::s_tOs = {FakeFlash::Open,  FakeFlash::Ioctl, FakeFlash::Read, FakeFlash::Write,
                                          FakeFlash::Lseek, FakeFlash::Fsync, FakeFlash::Close};
