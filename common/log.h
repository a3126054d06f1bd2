// Logging: one call for every module. A line carries the level tag, the
// logger's up-time, its name, the thread's name and id, and the caller's
// function and line; it goes to the system log and, coloured, to stdout.
#pragma once

#include <stdio.h>

struct CommonLogger;
typedef CommonLogger* Common_LogHandle;

enum Common_LogLevel : unsigned {
  COMMON_LOG_LEVEL_ERROR = 0,
  COMMON_LOG_LEVEL_WARN = 1,
  COMMON_LOG_LEVEL_INFO = 2,
  COMMON_LOG_LEVEL_DEBUG = 3,
};

// Creates a logger (level above 3 becomes 3, name cut to 30 characters).
// -1 when phLog is null or memory runs out.
int Common_Log_Create(Common_LogHandle* phLog, const char* pszName, unsigned uLevel);
// Releases the logger and clears *phLog; -1 when phLog is null.
int Common_Log_Destroy(Common_LogHandle* phLog);
int Common_Log_SetLevel(Common_LogHandle hLog, unsigned uLevel);
// The process-wide logger; made on first use (level 0, named after the
// executable) when none is installed.
Common_LogHandle Common_Log_Default(void);
// Destroys the current default logger, if any, and installs hLog.
void Common_Log_SetDefault(Common_LogHandle hLog);

// Emits one message when uLevel <= the logger's level. No newline is added.
void Common_Log_Print(Common_LogHandle hLog, unsigned uLevel, int nLine, const char* pszFunc, const char* pszTag,
                      const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));

// Where the system-log copy of each line goes; tests capture it. Null
// restores syslog(LOG_USER | LOG_NOTICE, "%s", line).
typedef void (*Common_Log_SyslogFn)(const char* pszLine);
void Common_Log_SetSyslog(Common_Log_SyslogFn pfn);

#define COMMON_LOG_ERR(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, __LINE__, __func__, "[ERROR]", __VA_ARGS__)
#define COMMON_LOG_WARN(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_WARN, __LINE__, __func__, "[WARN ]", __VA_ARGS__)
#define COMMON_LOG_INFO(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_INFO, __LINE__, __func__, "[INFO ]", __VA_ARGS__)
#define COMMON_LOG_DBG(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_DEBUG, __LINE__, __func__, nullptr, __VA_ARGS__)

// Console traces of the update engine: straight to stdout, no level filter.
#define COMMON_TRACE_ERR(fmt, ...) printf("[ERR.%s.%d]" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define COMMON_TRACE_INF(fmt, ...) printf("[INF.%s.%d]" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define COMMON_TRACE_DBG(fmt, ...) printf("[DBG.%s.%d]" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define COMMON_TRACE_MARK() printf("[%s.%d]\n", __func__, __LINE__)
