#include "common/console_queue.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/thread.h"

namespace {

constexpr unsigned kConsoleLingerUs = 2000;
constexpr int kConsoleLingerRounds = 50;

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
    // Both parts of a wrapped ring under one stdio lock, so a line printed
    // meanwhile by another thread cannot land inside a handed-over one.
    flockfile(stdout);
    fwrite(g_aRing + nHead, 1, nFirst, stdout);
    fwrite(g_aRing, 1, nUsed - nFirst, stdout);
    fflush(stdout);
    funlockfile(stdout);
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

}  // namespace

void Common_Console_Write(const char* pszText, size_t nLen) {
  if (pszText == nullptr || nLen == 0) return;
  pthread_once(&g_tOnce, static_Console_Start);
  pthread_mutex_lock(&g_tMutex);
  if (!g_bWriter || nLen > kConsoleQueueBytes) {
    // No writer, or too long for the ring: after what waits, directly.
    while (g_bWriter && g_nUsed > 0) pthread_cond_wait(&g_tWritten, &g_tMutex);
    fwrite(pszText, 1, nLen, stdout);
    fflush(stdout);
    pthread_mutex_unlock(&g_tMutex);
    return;
  }
  while (kConsoleQueueBytes - g_nUsed < nLen) pthread_cond_wait(&g_tWritten, &g_tMutex);
  size_t nTail = (g_nHead + g_nUsed) % kConsoleQueueBytes;
  size_t nFirst = nLen < kConsoleQueueBytes - nTail ? nLen : kConsoleQueueBytes - nTail;
  memcpy(g_aRing + nTail, pszText, nFirst);
  memcpy(g_aRing, pszText + nFirst, nLen - nFirst);
  g_nUsed += nLen;
  g_nHanded += nLen;
  // A writer that is busy takes this with what it writes next.
  if (g_bWaiting) pthread_cond_signal(&g_tFilled);
  pthread_mutex_unlock(&g_tMutex);
}

void Common_Console_Flush(void) {
  pthread_mutex_lock(&g_tMutex);
  uint64_t nTarget = g_nHanded;
  while (g_bWriter && g_nWritten < nTarget) pthread_cond_wait(&g_tWritten, &g_tMutex);
  pthread_mutex_unlock(&g_tMutex);
  fflush(stdout);
}
