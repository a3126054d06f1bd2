#include "common/console_queue.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/thread.h"

namespace {

constexpr unsigned kConsoleLingerUs = 2000;
constexpr int kConsoleLingerRounds = 50;
constexpr int kConsoleMaxParts = 8;  // parts of one text written directly at once

// The ring and its counters, under g_tMutex. Bytes [nHead, nHead + nUsed)
// (wrapping) wait; the writer owns the part it is writing until it moves
// nHead past it, and callers only ever fill the free part.
pthread_mutex_t g_tMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_tFilled = PTHREAD_COND_INITIALIZER;   // text waits
pthread_cond_t g_tWritten = PTHREAD_COND_INITIALIZER;  // room made, or a flush reached
char g_aRing[kConsoleQueueBytes];
size_t g_nHead = 0;
size_t g_nUsed = 0;
uint64_t g_nHanded = 0;   // bytes handed over, ever
uint64_t g_nWritten = 0;  // of them, written
bool g_bWriter = false;   // the writer thread runs
bool g_bWaiting = false;  // the writer waits for text: only then is it woken
pthread_once_t g_tOnce = PTHREAD_ONCE_INIT;

// Writes the pieces to standard output's descriptor with as few write(2)
// calls as it takes, none of them through stdio's buffer: on a terminal
// stdio is line-buffered and would make one write per line. Text that other
// code printed through stdio and that still sits in its buffer goes first,
// and the stream's lock keeps a line printed meanwhile from landing inside.
// A descriptor that fails for good (closed, or its reader gone) loses the
// pieces, as stdio would.
void static_Console_Out(struct iovec* aIov, int nCount) {
  flockfile(stdout);
  fflush(stdout);
  int fd = fileno(stdout);
  while (nCount > 0 && fd >= 0) {
    if (aIov[0].iov_len == 0) {
      aIov++;
      nCount--;
      continue;
    }
    ssize_t nDone = writev(fd, aIov, nCount);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      // A descriptor left non-blocking by someone else: wait until it takes more.
      struct pollfd tPoll = {fd, POLLOUT, 0};
      if (poll(&tPoll, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    for (size_t nLeft = (size_t)nDone; nLeft > 0 && nCount > 0;) {
      size_t nTake = nLeft < aIov[0].iov_len ? nLeft : aIov[0].iov_len;
      aIov[0].iov_base = static_cast<char*>(aIov[0].iov_base) + nTake;
      aIov[0].iov_len -= nTake;
      nLeft -= nTake;
      if (aIov[0].iov_len == 0) {
        aIov++;
        nCount--;
      }
    }
  }
  funlockfile(stdout);
}

int static_Console_Writer(Common_ThreadHandle, void*) {
  pthread_mutex_lock(&g_tMutex);
  for (;;) {
    // While text keeps coming the writer looks again every kConsoleLingerUs
    // instead of being woken for each text (a wake-up costs the caller a
    // system call); after kConsoleLingerRounds empty looks it sleeps until woken.
    for (int nRound = 0; g_nUsed == 0; nRound++) {
      if (nRound < kConsoleLingerRounds) {
        pthread_mutex_unlock(&g_tMutex);
        usleep(kConsoleLingerUs);
        pthread_mutex_lock(&g_tMutex);
        continue;
      }
      g_bWaiting = true;
      pthread_cond_wait(&g_tFilled, &g_tMutex);
      g_bWaiting = false;
    }
    size_t nHead = g_nHead, nUsed = g_nUsed;
    size_t nFirst = nUsed < kConsoleQueueBytes - nHead ? nUsed : kConsoleQueueBytes - nHead;
    pthread_mutex_unlock(&g_tMutex);
    // Everything that waits, both parts of a wrapped ring, in one call.
    struct iovec aIov[2] = {{g_aRing + nHead, nFirst}, {g_aRing, nUsed - nFirst}};
    static_Console_Out(aIov, 2);
    pthread_mutex_lock(&g_tMutex);
    g_nHead = (nHead + nUsed) % kConsoleQueueBytes;
    g_nUsed -= nUsed;
    g_nWritten += nUsed;
    pthread_cond_broadcast(&g_tWritten);
  }
  return 0;
}

void static_Console_Start() {
  Common_ThreadHandle hThread = nullptr;
  bool bStarted =
      Common_Thread_Create(&hThread, "Common_Console", COMMON_THREAD_AUTO_RELEASE, static_Console_Writer, nullptr) == 0;
  pthread_mutex_lock(&g_tMutex);
  g_bWriter = bStarted;
  pthread_mutex_unlock(&g_tMutex);
}

// Copies nLen bytes to the ring's free part at its tail. Holds g_tMutex; the
// caller has made sure they fit.
void static_Console_Append(const char* pszText, size_t nLen) {
  size_t nTail = (g_nHead + g_nUsed) % kConsoleQueueBytes;
  size_t nFirst = nLen < kConsoleQueueBytes - nTail ? nLen : kConsoleQueueBytes - nTail;
  memcpy(g_aRing + nTail, pszText, nFirst);
  memcpy(g_aRing, pszText + nFirst, nLen - nFirst);
  g_nUsed += nLen;
  g_nHanded += nLen;
}

// Hands the parts over as one text, or writes them directly when there is no
// writer or they are longer than the ring. Holds g_tMutex on entry and exit.
void static_Console_Put(const char* const* apszParts, const size_t* anLens, int nParts, size_t nTotal) {
  if (!g_bWriter || nTotal > kConsoleQueueBytes) {
    // After what waits, directly; the mutex held keeps anything from landing between.
    while (g_bWriter && g_nUsed > 0) pthread_cond_wait(&g_tWritten, &g_tMutex);
    for (int nFrom = 0; nFrom < nParts; nFrom += kConsoleMaxParts) {
      struct iovec aIov[kConsoleMaxParts];
      int nCount = 0;
      for (int i = nFrom; i < nParts && i < nFrom + kConsoleMaxParts; i++) {
        if (apszParts[i] != nullptr) aIov[nCount++] = {const_cast<char*>(apszParts[i]), anLens[i]};
      }
      static_Console_Out(aIov, nCount);
    }
    return;
  }
  while (kConsoleQueueBytes - g_nUsed < nTotal) pthread_cond_wait(&g_tWritten, &g_tMutex);
  for (int i = 0; i < nParts; i++) {
    if (apszParts[i] != nullptr) static_Console_Append(apszParts[i], anLens[i]);
  }
  // A writer that is busy takes this with what it writes next.
  if (g_bWaiting) pthread_cond_signal(&g_tFilled);
}

size_t static_Console_Total(const char* const* apszParts, const size_t* anLens, int nParts) {
  size_t nTotal = 0;
  for (int i = 0; i < nParts; i++) {
    if (apszParts[i] != nullptr) nTotal += anLens[i];
  }
  return nTotal;
}

}  // namespace

void Common_Console_WriteParts(const char* const* apszParts, const size_t* anLens, int nParts) {
  if (apszParts == nullptr || anLens == nullptr || nParts <= 0) return;
  size_t nTotal = static_Console_Total(apszParts, anLens, nParts);
  if (nTotal == 0) return;
  pthread_once(&g_tOnce, static_Console_Start);
  pthread_mutex_lock(&g_tMutex);
  static_Console_Put(apszParts, anLens, nParts, nTotal);
  pthread_mutex_unlock(&g_tMutex);
}

void Common_Console_Write(const char* pszText, size_t nLen) { Common_Console_WriteParts(&pszText, &nLen, 1); }

void Common_Console_Print(const char* pszText, size_t nLen) {
  if (pszText == nullptr || nLen == 0) return;
  pthread_mutex_lock(&g_tMutex);
  if (g_nUsed > 0) {
    static_Console_Put(&pszText, &nLen, 1, nLen);
    pthread_mutex_unlock(&g_tMutex);
    return;
  }
  pthread_mutex_unlock(&g_tMutex);
  // Nothing waits: what this thread handed over before is out already, and
  // a text handed over meanwhile by another thread may come either side.
  flockfile(stdout);
  fwrite(pszText, 1, nLen, stdout);
  fflush(stdout);
  funlockfile(stdout);
}

void Common_Console_Flush(void) {
  pthread_mutex_lock(&g_tMutex);
  uint64_t nTarget = g_nHanded;
  while (g_bWriter && g_nWritten < nTarget) pthread_cond_wait(&g_tWritten, &g_tMutex);
  pthread_mutex_unlock(&g_tMutex);
  fflush(stdout);
}
