// How camtool shows cameras: the discover table (narrow, or --wide with
// every setting), one JSON object per camera, the CSV inventory, and the
// one-camera listing of "camtool show". The web page's export uses the same
// writers, so a file from the page and one from the command line agree.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "tools/camtool/discovery.h"

// "on", "off", or "" when the camera does not report it.
const char* Camtool_DhcpText(const CamDevice* pDevice);
// The camera's last update as one text: "ok, 2024-06-01 12:00:00" (when it
// ended, local time), with ", md5 0123..." when bMd5; "" when it reports none.
void Camtool_LastUpdateText(const CamDevice* pDevice, bool bMd5, char* pszOut, size_t nSize);

// One CSV cell and its separator: quoted when it holds a separator, quote or
// line end; a leading character that a spreadsheet would run as a formula
// ('=', '+', '-', '@', tab, CR) is written as text, after a "'".
void Camtool_CsvCell(FILE* pOut, const char* pszText, bool bLast);

// Splits one CSV line in place into its cells (quotes undone, a "'" that
// Camtool_CsvCell put before a formula character kept); the count, at most
// nMax.
int Camtool_CsvSplit(char* pszLine, char** apszCells, int nMax);

// The table, header first, one line per camera; the last update is its
// result, and with bWide also when it ended.
void Camtool_PrintDeviceTable(FILE* pOut, const CamDeviceList* pList, bool bWide);
// One JSON object per camera and line ("Address", "Mac", "SerialNumber",
// "Model", "Version", "Interface", and "LastUpdate": {"Result", "Md5sum",
// "Ended"} when the camera reports one; wide: "Netmask", "Gateway", "Dhcp",
// "CustomerSN" too). 0, or -1 out of memory.
int Camtool_PrintDeviceJson(FILE* pOut, const CamDevice* pDevice, bool bWide);
// The CSV inventory: a header line, then one row per camera.
void Camtool_WriteDeviceCsv(FILE* pOut, const CamDeviceList* pList, bool bWide);
// "camtool show": one "name  value" line per setting.
void Camtool_PrintDevice(FILE* pOut, const CamDevice* pDevice);
