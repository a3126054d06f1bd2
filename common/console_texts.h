// The console texts and line marks that the camera's console has always
// shown. They are kept byte for byte, old line numbers included, because
// the scripts and people that read a camera's console match them; change
// one only together with everything that reads it.
#pragma once

// Bad arguments of the module client and of Update_Udp_Require.
#define CONSOLE_TEXT_HERE "Here\n"
// A failed wait for the module connection; a failed wait to send or receive.
#define CONSOLE_TEXT_SELECT_CONNECT "[%s.%d]select  %d err[%d,%s]\n"
#define CONSOLE_TEXT_SELECT "[%s.%d]select   err[%d,%s]\n"
// A name and a line mark alone.
#define CONSOLE_TEXT_MARK "[%s.%d]\n"

// Line marks of the update engine's traces.
constexpr int kConsoleMarkTaskLock = 439;       // "[%d/%s]pthread_mutex_trylock"
constexpr int kConsoleMarkTaskLockOver = 451;   // "[%d/%s]pthread_mutex_trylock over"
constexpr int kConsoleMarkThreadStart = 273;    // "UpdataThread Start"
constexpr int kConsoleMarkReplaceTargz = 752;   // "mv update failed"
constexpr int kConsoleMarkItemCount = 790;      // "m_uPackageOffsetsNum = %d"
constexpr int kConsoleMarkThreadFailed = 1505;  // UpdataThread: DoUpdate failed
constexpr int kConsoleMarkThreadEnd = 1508;     // UpdataThread: the end
constexpr int kConsoleMarkMtdFileEntry = 995;   // Kelu_update_Flash_WriteFileMtd
constexpr int kConsoleMarkMtdFileNand = 1054;
constexpr int kConsoleMarkMtdErase = 699;  // Kelu_update_Flash_WriteMtd
constexpr int kConsoleMarkMtdSeek = 758;
constexpr int kConsoleMarkMtdWrite = 848;
constexpr int kConsoleMarkMtdShortWrite = 852;
constexpr int kConsoleMarkIsEmmc = 98;         // Kelu_IsEmmcFlash
constexpr int kConsoleMarkEmmcWrite = 396;     // Kelu_update_Flash_WriteEmmc
constexpr int kConsoleMarkEmmcFileOpen = 452;  // Kelu_update_Flash_WriteFileEmmc
constexpr int kConsoleMarkEmmcFileRead = 473;
constexpr int kConsoleMarkEmmcFileWrite = 481;
