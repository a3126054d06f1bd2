// camtool: finds, configures and updates the cameras of a LAN from a
// laptop on it. Command line only; the work is in discovery.cpp and
// tftp_server.cpp.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/memory.h"
#include "message/json_path.h"
#include "tools/camtool/batch_address.h"
#include "tools/camtool/device_config.h"
#include "tools/camtool/discovery.h"
#include "tools/camtool/fleet_update.h"
#include "tools/camtool/tftp_server.h"

namespace {

constexpr size_t kErrorSize = 512;
// Exit status: 0 success, 1 the work failed, 2 a mistake on the command line.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kHelpMain[] =
    "NAME\n"
    "    camtool - find, configure and update the cameras on this LAN\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool COMMAND [OPTION]...\n"
    "    camtool help [COMMAND]\n"
    "\n"
    "COMMANDS\n"
    "    discover   list the cameras that answer a broadcast on the LAN\n"
    "    serve      serve one file over TFTP, for cameras that fetch it\n"
    "    update     install a firmware package on one or many cameras\n"
    "    setsn      set a camera's customer serial number\n"
    "    setmac     set a camera's MAC address\n"
    "    netconfig  set the IPv4 settings of one camera, or address many in a row\n"
    "    help       this text, or a command's own (also: camtool COMMAND --help)\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 the command failed, 2 a mistake on the command line.\n";

const char kHelpDiscover[] =
    "NAME\n"
    "    camtool discover - list the cameras that answer a broadcast\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool discover [--iface NAME] [--time SECONDS] [--json | --csv FILE]\n"
    "\n"
    "DESCRIPTION\n"
    "    Broadcasts one discovery request to 255.255.255.255 port 10008 on every\n"
    "    interface that is up and has an IPv4 address (or only on NAME), collects\n"
    "    the replies for SECONDS, and prints one line per camera: address, MAC,\n"
    "    serial number, model, firmware version and the interface it answered on.\n"
    "    A camera seen on two interfaces is listed once. Cameras in another subnet\n"
    "    answer too: their replies are broadcast.\n"
    "\n"
    "OPTIONS\n"
    "    --iface NAME    broadcast only on interface NAME (it needs an IPv4 address)\n"
    "    --time SECONDS  how long to collect replies, 0.1 to 60 (default 2)\n"
    "    --json          one JSON object per camera and line, for scripts\n"
    "    --csv FILE      write the inventory as CSV to FILE (\"-\": standard output)\n"
    "    --help          this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the broadcast went out (also when no camera answered), 1 when it\n"
    "    could not be sent or FILE not written, 2 for a mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool discover --iface eth1 --time 5\n"
    "    camtool discover --csv cameras.csv\n";

const char kHelpServe[] =
    "NAME\n"
    "    camtool serve - serve one file over TFTP\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool serve --file FILE [--name NAME] [--iface NAME | --address ADDR] [--port N]\n"
    "\n"
    "DESCRIPTION\n"
    "    Serves read requests for FILE, under its base name (or NAME), to any number\n"
    "    of clients at once, until interrupted (Ctrl-C). Octet mode only, with the\n"
    "    block size, transfer size and time-out options; block numbers roll over\n"
    "    from 65535 to 0, so files of any size are served. Any other name, and\n"
    "    every write request, is refused. A lost packet is resent after the\n"
    "    time-out (1 s, or what the client asks for), up to 5 times.\n"
    "\n"
    "OPTIONS\n"
    "    --file FILE     the file to serve (read once per block; keep it unchanged)\n"
    "    --name NAME     the name clients ask for (default: FILE's base name)\n"
    "    --iface NAME    listen only on interface NAME, at its IPv4 address\n"
    "    --address ADDR  listen only at IPv4 address ADDR (default: every address)\n"
    "    --port N        UDP port, 1 to 65535 (default 69, which needs root)\n"
    "    --help          this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after an interrupt, 1 when the file or the port cannot be opened, 2 for\n"
    "    a mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool serve --file fw-2.1.pkg --iface eth1\n";

const char kHelpSetsn[] =
    "NAME\n"
    "    camtool setsn - set a camera's customer serial number\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool setsn (--mac MAC | DEVICE) --sn CUSTOMER_SN [--iface NAME] [--time SECONDS]\n"
    "\n"
    "DESCRIPTION\n"
    "    Finds the camera whose MAC is MAC by broadcast, sends it the new customer\n"
    "    serial number (by broadcast too, so the camera may sit in another subnet),\n"
    "    then discovers it again and prints what it reports.\n"
    "\n"
    "OPTIONS\n"
    "    --mac MAC         the camera, as \"camtool discover\" lists it\n"
    "    DEVICE            the camera by its MAC, or by its address when no other\n"
    "                      camera has that address\n"
    "    --sn CUSTOMER_SN  1 to 63 printable characters\n"
    "    --iface NAME      broadcast only on interface NAME\n"
    "    --time SECONDS    how long each step waits for the camera (default 2)\n"
    "    --help            this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the camera reports the new value, 1 when it is not found, refuses\n"
    "    or reports another value, 2 for a mistake on the command line.\n";

const char kHelpSetmac[] =
    "NAME\n"
    "    camtool setmac - set a camera's MAC address\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool setmac (--mac MAC | DEVICE) --new-mac NEW_MAC [--eth NAME] [--iface NAME]\n"
    "                   [--time SECONDS]\n"
    "\n"
    "DESCRIPTION\n"
    "    Finds the camera whose MAC is MAC by broadcast, asks it to give its\n"
    "    interface NAME (default eth0) the address NEW_MAC, then discovers it\n"
    "    again. A camera may take the new address only when its network restarts:\n"
    "    then it still answers with MAC, and camtool says so.\n"
    "\n"
    "OPTIONS\n"
    "    --mac MAC          the camera, as \"camtool discover\" lists it\n"
    "    DEVICE             the camera by its MAC, or by its address when no other\n"
    "                       camera has that address\n"
    "    --new-mac NEW_MAC  the new address, six hexadecimal pairs joined by \":\"\n"
    "    --eth NAME         the camera's interface (default eth0)\n"
    "    --iface NAME       broadcast only on interface NAME\n"
    "    --time SECONDS     how long each step waits for the camera (default 2)\n"
    "    --help             this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the camera accepted NEW_MAC (a note says so when it still answers\n"
    "    with MAC), 1 when it is not found or refuses, 2 for a mistake on the\n"
    "    command line.\n";

const char kHelpNetconfig[] =
    "NAME\n"
    "    camtool netconfig - set the IPv4 address, netmask and gateway of cameras\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool netconfig (--mac MAC | DEVICE) [--ip ADDR --netmask MASK] [--gateway GW]\n"
    "                      [--permanent] [--force] [--iface NAME] [--time SECONDS]\n"
    "    camtool netconfig --from ADDR [--netmask MASK] [--gateway GW] [--permanent]\n"
    "                      [--dry-run] [--iface NAME] [--time SECONDS] DEVICE...\n"
    "\n"
    "DESCRIPTION\n"
    "    Sends the new settings by broadcast to the camera whose MAC is MAC (it may\n"
    "    sit in another subnet), then discovers it again and checks what it\n"
    "    reports. Before it sends a new address, camtool asks the camera's LAN by\n"
    "    ARP probe whether another host has it already, and refuses when one does\n"
    "    (or when this machine has it) unless --force is given.\n"
    "\n"
    "    With --from, each DEVICE (its MAC, or its current address when no other\n"
    "    camera shares it) gets the next free address from ADDR on, in the order\n"
    "    listed. An address is skipped when a camera that is not listed has it, a\n"
    "    host answers an ARP probe for it, this machine has it or it is GW; so are\n"
    "    the network and broadcast addresses. Listed cameras may get each other's\n"
    "    old addresses, so running the same command again changes nothing. When\n"
    "    the subnet ends before every DEVICE has an address, nothing is changed.\n"
    "    Each skipped address is named on standard error; then each camera is set\n"
    "    and read back in turn, and a table shows MAC, serial number, old and new\n"
    "    address and the result. MASK defaults to that of this machine's interface\n"
    "    in ADDR's subnet; without GW each camera keeps its gateway.\n"
    "\n"
    "    Without --permanent a change lasts until the camera restarts; with it,\n"
    "    the camera's network module keeps it (and turns DHCP off).\n"
    "\n"
    "OPTIONS\n"
    "    --mac MAC       the camera, as \"camtool discover\" lists it\n"
    "    DEVICE          the camera by its MAC, or by its address when no other\n"
    "                    camera has that address\n"
    "    --ip ADDR       new IPv4 address (give --netmask with it)\n"
    "    --netmask MASK  new netmask, such as 255.255.255.0 (give --ip with it)\n"
    "    --gateway GW    new default gateway, inside the new subnet\n"
    "    --permanent     keep the settings over a restart\n"
    "    --force         set --ip even when another host answers for it\n"
    "    --from ADDR     the first address to give the DEVICEs (at most 256)\n"
    "    --dry-run       with --from: show the plan, change nothing\n"
    "    --iface NAME    broadcast and probe only on interface NAME\n"
    "    --time SECONDS  how long each step waits for the camera (default 2)\n"
    "    --help          this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when every camera reports its new settings, 1 otherwise (with --from\n"
    "    the table says which; when the plan fails nothing is changed), 2 for a\n"
    "    mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool netconfig --mac 02:5a:00:00:01:0b --ip 192.168.1.64 --netmask 255.255.255.0\n"
    "    camtool netconfig --from 192.168.1.100 --gateway 192.168.1.1 --permanent \\\n"
    "        02:5a:00:00:01:0b 02:5a:00:00:01:0c 192.168.1.64\n";

int static_Usage(const char* pszCommand, const char* pszText) {
  fprintf(stderr, "camtool %s: %s; see \"camtool %s --help\"\n", pszCommand, pszText, pszCommand);
  return kExitUsage;
}

bool static_IsHelp(const char* psz) { return strcmp(psz, "--help") == 0 || strcmp(psz, "-h") == 0; }

// The value after option argv[*pi], or null (and a usage message) when missing.
const char* static_Value(int argc, char** argv, int* pi, const char* pszCommand) {
  if (*pi + 1 >= argc) {
    char aText[128];
    snprintf(aText, sizeof(aText), "option %s needs a value", argv[*pi]);
    static_Usage(pszCommand, aText);
    return nullptr;
  }
  return argv[++*pi];
}

// --time SECONDS into milliseconds; -1 (and a usage message) when invalid.
int static_Time(int argc, char** argv, int* pi, const char* pszCommand, int* pnTimeMs) {
  const char* pszTime = static_Value(argc, argv, pi, pszCommand);
  if (pszTime == nullptr) return -1;
  if (Camtool_ParseTime(pszTime, pnTimeMs) != 0) {
    static_Usage(pszCommand, "--time takes seconds from 0.1 to 60, e.g. --time 5");
    return -1;
  }
  return 0;
}

// CSV cell: quoted when it holds a separator, quote or line end; a leading
// character that a spreadsheet would take for a formula is escaped with '.
void static_CsvCell(FILE* pOut, const char* pszText, bool bLast) {
  bool bFormula = strchr("=+-@\t\r", pszText[0]) != nullptr && pszText[0] != '\0';
  bool bQuote = strpbrk(pszText, ",\"\r\n") != nullptr || bFormula;
  if (bQuote) fputc('"', pOut);
  if (bFormula) fputc('\'', pOut);
  for (const char* p = pszText; *p != '\0'; p++) {
    if (*p == '"') fputc('"', pOut);
    fputc(*p, pOut);
  }
  if (bQuote) fputc('"', pOut);
  fputc(bLast ? '\n' : ',', pOut);
}

int static_PrintJson(const CamDevice& t) {
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pTree == nullptr) return -1;
  const char* aFields[][2] = {{"Address", t.szAddress}, {"Mac", t.szMac},         {"SerialNumber", t.szSerial},
                              {"Model", t.szModel},     {"Version", t.szVersion}, {"Interface", t.szIface}};
  for (auto& a : aFields) Common_Json_SetAttrValue(pTree, -1, a[0], JSON_STRING, 0, a[1], 0);
  char* pszText = Common_Json_PrintUnformatted(pTree, nullptr);
  Common_Json_Delete(pTree);
  if (pszText == nullptr) return -1;
  printf("%s\n", pszText);
  COMMON_FREE(pszText);
  return 0;
}

int static_Discover(int argc, char** argv) {
  const char* pszIface = nullptr;
  const char* pszCsv = nullptr;
  bool bJson = false;
  int nTimeMs = kDiscoverDefaultMs;
  for (int i = 2; i < argc; i++) {
    const char* pszArg = argv[i];
    if (static_IsHelp(pszArg)) {
      fputs(kHelpDiscover, stdout);
      return 0;
    } else if (strcmp(pszArg, "--iface") == 0) {
      if ((pszIface = static_Value(argc, argv, &i, "discover")) == nullptr) return kExitUsage;
    } else if (strcmp(pszArg, "--csv") == 0) {
      if ((pszCsv = static_Value(argc, argv, &i, "discover")) == nullptr) return kExitUsage;
    } else if (strcmp(pszArg, "--json") == 0) {
      bJson = true;
    } else if (strcmp(pszArg, "--time") == 0) {
      if (static_Time(argc, argv, &i, "discover", &nTimeMs) != 0) return kExitUsage;
    } else {
      char aText[160];
      snprintf(aText, sizeof(aText), "unknown option \"%s\"", pszArg);
      return static_Usage("discover", aText);
    }
  }
  if (bJson && pszCsv != nullptr) return static_Usage("discover", "--json and --csv exclude each other; pick one");
  CamDeviceList* pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
  if (pList == nullptr) {
    fprintf(stderr, "camtool discover: out of memory\n");
    return kExitFailed;
  }
  char aError[kErrorSize];
  int nExit = 0;
  if (Camtool_Discover(pszIface, nTimeMs, pList, aError, sizeof(aError)) != 0) {
    fprintf(stderr, "camtool discover: %s\n", aError);
    COMMON_FREE(pList);
    return kExitFailed;
  }
  if (pszCsv != nullptr) {
    bool bStdout = strcmp(pszCsv, "-") == 0;
    FILE* pOut = bStdout ? stdout : fopen(pszCsv, "w");
    if (pOut == nullptr) {
      fprintf(stderr, "camtool discover: cannot write \"%s\" (%s); name a file in a folder you can write\n", pszCsv,
              strerror(errno));
      nExit = kExitFailed;
    } else {
      fputs("address,mac,serial,model,version,interface\n", pOut);
      for (int i = 0; i < pList->nDevices; i++) {
        const CamDevice& t = pList->aDevices[i];
        static_CsvCell(pOut, t.szAddress, false);
        static_CsvCell(pOut, t.szMac, false);
        static_CsvCell(pOut, t.szSerial, false);
        static_CsvCell(pOut, t.szModel, false);
        static_CsvCell(pOut, t.szVersion, false);
        static_CsvCell(pOut, t.szIface, true);
      }
      if ((bStdout ? fflush(pOut) : fclose(pOut)) != 0) {
        fprintf(stderr, "camtool discover: writing \"%s\" failed (%s)\n", pszCsv, strerror(errno));
        nExit = kExitFailed;
      }
      if (!bStdout && nExit == 0)
        fprintf(stderr, "camtool discover: %d camera(s) written to %s\n", pList->nDevices, pszCsv);
    }
  } else if (bJson) {
    for (int i = 0; i < pList->nDevices; i++) static_PrintJson(pList->aDevices[i]);
  } else {
    printf("%-15s  %-17s  %-16s  %-16s  %-12s  %s\n", "ADDRESS", "MAC", "SERIAL", "MODEL", "VERSION", "IFACE");
    for (int i = 0; i < pList->nDevices; i++) {
      const CamDevice& t = pList->aDevices[i];
      printf("%-15s  %-17s  %-16s  %-16s  %-12s  %s\n", t.szAddress, t.szMac, t.szSerial, t.szModel, t.szVersion,
             t.szIface);
    }
    fprintf(stderr, "%d camera(s) answered\n", pList->nDevices);
  }
  if (pList->nDropped > 0)
    fprintf(stderr, "camtool discover: %d more camera(s) answered than are listed (at most %d)\n", pList->nDropped,
            kDiscoverMaxDevices);
  COMMON_FREE(pList);
  return nExit;
}

volatile sig_atomic_t g_nStop = 0;
void static_OnSignal(int) { g_nStop = 1; }

int static_Serve(int argc, char** argv) {
  TftpServerConfig tConfig = {nullptr, nullptr, nullptr, nullptr, kTftpDefaultPort};
  for (int i = 2; i < argc; i++) {
    const char* pszArg = argv[i];
    const char** ppszText = nullptr;
    if (static_IsHelp(pszArg)) {
      fputs(kHelpServe, stdout);
      return 0;
    } else if (strcmp(pszArg, "--file") == 0) {
      ppszText = &tConfig.pszFile;
    } else if (strcmp(pszArg, "--name") == 0) {
      ppszText = &tConfig.pszName;
    } else if (strcmp(pszArg, "--iface") == 0) {
      ppszText = &tConfig.pszIface;
    } else if (strcmp(pszArg, "--address") == 0) {
      ppszText = &tConfig.pszAddress;
    } else if (strcmp(pszArg, "--port") == 0) {
      const char* pszPort = static_Value(argc, argv, &i, "serve");
      if (pszPort == nullptr) return kExitUsage;
      char* pEnd = nullptr;
      long nPort = strtol(pszPort, &pEnd, 10);
      if (pEnd == pszPort || *pEnd != '\0' || nPort < 1 || nPort > 65535)
        return static_Usage("serve", "--port takes a UDP port from 1 to 65535");
      tConfig.nPort = (int)nPort;
      continue;
    } else {
      char aText[160];
      snprintf(aText, sizeof(aText), "unknown option \"%s\"", pszArg);
      return static_Usage("serve", aText);
    }
    if ((*ppszText = static_Value(argc, argv, &i, "serve")) == nullptr) return kExitUsage;
  }
  if (tConfig.pszFile == nullptr) return static_Usage("serve", "name the file to serve with --file FILE");
  if (tConfig.pszIface != nullptr && tConfig.pszAddress != nullptr)
    return static_Usage("serve", "--iface and --address exclude each other; pick one");
  struct in_addr tAddr;
  if (tConfig.pszAddress != nullptr && inet_pton(AF_INET, tConfig.pszAddress, &tAddr) != 1) {
    char aText[160];
    snprintf(aText, sizeof(aText), "--address takes an IPv4 address of this machine such as 192.168.1.10, not \"%s\"",
             tConfig.pszAddress);
    return static_Usage("serve", aText);
  }
  char aError[kErrorSize];
  TftpServer* pServer = Camtool_Tftp_Create(&tConfig, aError, sizeof(aError));
  if (pServer == nullptr) {
    fprintf(stderr, "camtool serve: %s\n", aError);
    return kExitFailed;
  }
  struct sigaction tAction;
  memset(&tAction, 0, sizeof(tAction));
  tAction.sa_handler = static_OnSignal;
  sigaction(SIGINT, &tAction, nullptr);
  sigaction(SIGTERM, &tAction, nullptr);
  fprintf(stderr, "camtool serve: serving on port %d; Ctrl-C to stop\n", Camtool_Tftp_Port(pServer));
  int nResult = Camtool_Tftp_Run(pServer, &g_nStop);
  int64_t nDone = 0, nFailed = 0;
  Camtool_Tftp_Counts(pServer, &nDone, &nFailed);
  fprintf(stderr, "camtool serve: %lld transfer(s) done, %lld ended early\n", (long long)nDone, (long long)nFailed);
  Camtool_Tftp_Destroy(pServer);
  return nResult == 0 ? 0 : kExitFailed;
}

enum ChangeKind { kChangeSn, kChangeMac, kChangeNet };

// 0 when pszDevice is a MAC or an IPv4 address; else the usage message and -1.
int static_DeviceText(const char* pszCommand, const char* pszDevice) {
  char aMac[18];
  struct in_addr tAddr;
  if (Camtool_ParseMac(pszDevice, aMac) == 0 || inet_pton(AF_INET, pszDevice, &tAddr) == 1) return 0;
  char aText[160];
  snprintf(aText, sizeof(aText),
           "\"%s\" names no camera; give its MAC (02:5a:00:00:01:0b) or its address (192.168.1.64)", pszDevice);
  static_Usage(pszCommand, aText);
  return -1;
}

// netconfig --from ADDRESS DEVICE...: the batch, with the options shared
// with the single change in *pChange.
int static_BatchNetConfig(const CamChange* pChange, const char* pszMacArg, const char* pszFrom, bool bDryRun,
                          const char* const* apszDevices, int nDevices) {
  if (nDevices == 0) return static_Usage("netconfig", "list the cameras after --from ADDRESS, by MAC or address");
  if (pszMacArg != nullptr || pChange->pszIpv4 != nullptr)
    return static_Usage("netconfig", "--from takes the cameras as a list; leave out --mac and --ip");
  if (pChange->bForce) return static_Usage("netconfig", "--from never takes an address in use; leave out --force");
  char aText[kErrorSize];
  if (Camtool_CheckNetArgs("--from", pszFrom, pChange->pszNetmask, pChange->pszGateway, false, aText, sizeof(aText)) !=
      0)
    return static_Usage("netconfig", aText);
  for (int i = 0; i < nDevices; i++)
    if (static_DeviceText("netconfig", apszDevices[i]) != 0) return kExitUsage;
  CamBatch tBatch;
  tBatch.pszIface = pChange->pszIface;
  tBatch.nTimeMs = pChange->nTimeMs;
  tBatch.pszFrom = pszFrom;
  tBatch.pszNetmask = pChange->pszNetmask;
  tBatch.pszGateway = pChange->pszGateway;
  tBatch.bPermanent = pChange->bPermanent;
  tBatch.bDryRun = bDryRun;
  tBatch.apszDevices = apszDevices;
  tBatch.nDevices = nDevices;
  int nResult = Camtool_BatchAddress(&tBatch, stdout, stderr, aText, sizeof(aText));
  if (nResult < 0) fprintf(stderr, "camtool netconfig: %s\n", aText);
  return nResult == 0 ? 0 : kExitFailed;
}

int static_Change(int argc, char** argv, ChangeKind eKind) {
  const char* pszCommand = argv[1];
  const char* pszHelp = eKind == kChangeSn ? kHelpSetsn : eKind == kChangeMac ? kHelpSetmac : kHelpNetconfig;
  CamChange tChange;
  memset(&tChange, 0, sizeof(tChange));
  tChange.nTimeMs = kDiscoverDefaultMs;
  const char* pszMacArg = nullptr;
  const char* pszNewMacArg = nullptr;
  const char* pszFrom = nullptr;
  bool bDryRun = false;
  const char* apszDevices[kBatchMaxDevices];
  int nDevices = 0;
  for (int i = 2; i < argc; i++) {
    const char* pszArg = argv[i];
    const char** ppszText = nullptr;
    if (static_IsHelp(pszArg)) {
      fputs(pszHelp, stdout);
      return 0;
    } else if (strcmp(pszArg, "--time") == 0) {
      if (static_Time(argc, argv, &i, pszCommand, &tChange.nTimeMs) != 0) return kExitUsage;
      continue;
    } else if (strcmp(pszArg, "--iface") == 0) {
      ppszText = &tChange.pszIface;
    } else if (strcmp(pszArg, "--mac") == 0) {
      ppszText = &pszMacArg;
    } else if (eKind == kChangeSn && strcmp(pszArg, "--sn") == 0) {
      ppszText = &tChange.pszCustomerSN;
    } else if (eKind == kChangeMac && strcmp(pszArg, "--new-mac") == 0) {
      ppszText = &pszNewMacArg;
    } else if (eKind == kChangeMac && strcmp(pszArg, "--eth") == 0) {
      ppszText = &tChange.pszEth;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--ip") == 0) {
      ppszText = &tChange.pszIpv4;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--netmask") == 0) {
      ppszText = &tChange.pszNetmask;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--gateway") == 0) {
      ppszText = &tChange.pszGateway;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--permanent") == 0) {
      tChange.bPermanent = true;
      continue;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--from") == 0) {
      ppszText = &pszFrom;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--force") == 0) {
      tChange.bForce = true;
      continue;
    } else if (eKind == kChangeNet && strcmp(pszArg, "--dry-run") == 0) {
      bDryRun = true;
      continue;
    } else if (pszArg[0] != '-') {
      if (nDevices >= kBatchMaxDevices) {
        char aText[80];
        snprintf(aText, sizeof(aText), "at most %d cameras in one run; split the list", kBatchMaxDevices);
        return static_Usage(pszCommand, aText);
      }
      apszDevices[nDevices++] = pszArg;
      continue;
    } else {
      char aText[160];
      snprintf(aText, sizeof(aText), "unknown option \"%s\"", pszArg);
      return static_Usage(pszCommand, aText);
    }
    if ((*ppszText = static_Value(argc, argv, &i, pszCommand)) == nullptr) return kExitUsage;
  }
  if (eKind == kChangeNet && pszFrom != nullptr)
    return static_BatchNetConfig(&tChange, pszMacArg, pszFrom, bDryRun, apszDevices, nDevices);
  if (eKind == kChangeNet && bDryRun) return static_Usage(pszCommand, "--dry-run goes with --from");
  if (nDevices > 1)
    return static_Usage(pszCommand, eKind == kChangeNet ? "name one camera, or give --from ADDRESS to address several"
                                                        : "name one camera");
  if (nDevices == 1 && pszMacArg != nullptr)
    return static_Usage(pszCommand, "name the camera once: with --mac MAC or as DEVICE");
  const char* pszDevice = nDevices == 1 ? apszDevices[0] : pszMacArg;
  char aMac[18], aNewMac[18];
  if (pszDevice == nullptr)
    return static_Usage(pszCommand,
                        "name the camera with --mac MAC, or as DEVICE: its MAC or address (see camtool discover)");
  bool bByMac = Camtool_ParseMac(pszDevice, aMac) == 0;
  if (!bByMac && pszMacArg != nullptr)
    return static_Usage(pszCommand, "--mac takes a MAC address such as 02:5a:00:00:01:0b");
  if (!bByMac && static_DeviceText(pszCommand, pszDevice) != 0) return kExitUsage;
  tChange.pszMac = aMac;
  if (eKind == kChangeSn) {
    const char* psz = tChange.pszCustomerSN;
    if (psz == nullptr) return static_Usage(pszCommand, "give the new customer serial number with --sn");
    bool bPrintable = *psz != '\0' && strlen(psz) <= kConfigMaxCustomerSN;
    for (const char* p = psz; *p != '\0'; p++) bPrintable = bPrintable && *p >= 0x20 && *p < 0x7f;
    if (!bPrintable) return static_Usage(pszCommand, "--sn takes 1 to 63 printable ASCII characters");
  } else if (eKind == kChangeMac) {
    if (pszNewMacArg == nullptr || Camtool_ParseMac(pszNewMacArg, aNewMac) != 0)
      return static_Usage(pszCommand, "give the new address with --new-mac, such as 02:5a:00:00:01:0c");
    int nLow = isdigit((unsigned char)aNewMac[1]) ? aNewMac[1] - '0' : aNewMac[1] - 'a' + 10;
    if ((nLow & 1) != 0)
      return static_Usage(pszCommand, "--new-mac is a group (multicast) address; its first byte must be even");
    tChange.pszNewMac = aNewMac;
    const char* pszEth = tChange.pszEth;
    bool bName = pszEth == nullptr || (*pszEth != '\0' && strlen(pszEth) < kDiscoverIfNameSize);
    for (const char* p = pszEth; p != nullptr && *p != '\0'; p++)
      bName = bName && (isalnum((unsigned char)*p) || *p == '.' || *p == '_' || *p == '-');
    if (!bName) return static_Usage(pszCommand, "--eth takes an interface name such as eth0");
  } else {
    char aText[kErrorSize];
    if (Camtool_CheckNetArgs("--ip", tChange.pszIpv4, tChange.pszNetmask, tChange.pszGateway, true, aText,
                             sizeof(aText)) != 0)
      return static_Usage(pszCommand, aText);
    if ((tChange.pszIpv4 == nullptr) != (tChange.pszNetmask == nullptr))
      return static_Usage(pszCommand, "give --ip and --netmask together");
    if (tChange.pszIpv4 == nullptr && tChange.pszGateway == nullptr)
      return static_Usage(pszCommand, "give --ip and --netmask, --gateway, or both");
  }
  char aError[kErrorSize];
  // A camera named by its address: its MAC from a discovery.
  if (!bByMac &&
      Camtool_ResolveDevice(tChange.pszIface, tChange.nTimeMs, pszDevice, aMac, aError, sizeof(aError)) != 0) {
    fprintf(stderr, "camtool %s: %s\n", pszCommand, aError);
    return kExitFailed;
  }
  CamDevice tAfter;
  memset(&tAfter, 0, sizeof(tAfter));
  int nResult = eKind == kChangeSn    ? Camtool_SetCustomerSN(&tChange, &tAfter, aError, sizeof(aError))
                : eKind == kChangeMac ? Camtool_SetMac(&tChange, &tAfter, aError, sizeof(aError))
                                      : Camtool_NetConfig(&tChange, &tAfter, aError, sizeof(aError));
  if (tAfter.szMac[0] != '\0')
    printf("%s  mac %s  serial %s  customer-sn %s  address %s  netmask %s  gateway %s  (via %s)\n",
           nResult >= 0 ? "now" : "read back", tAfter.szMac, tAfter.szSerial, tAfter.szCustomerSN, tAfter.szAddress,
           tAfter.szNetmask, tAfter.szGateway[0] != '\0' ? tAfter.szGateway : "none", tAfter.szIface);
  if (nResult > 0) fprintf(stderr, "camtool %s: note: %s\n", pszCommand, aError);
  if (nResult < 0) {
    fprintf(stderr, "camtool %s: %s\n", pszCommand, aError);
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fputs(kHelpMain, stderr);
    return kExitUsage;
  }
  const char* pszCommand = argv[1];
  if (static_IsHelp(pszCommand) || strcmp(pszCommand, "help") == 0) {
    const char* pszAbout = argc > 2 ? argv[2] : "";
    const char* pszHelp = kHelpMain;
    const char* aHelps[][2] = {{"discover", kHelpDiscover}, {"serve", kHelpServe},         {"setsn", kHelpSetsn},
                               {"setmac", kHelpSetmac},     {"netconfig", kHelpNetconfig}, {"update", kHelpUpdate}};
    for (auto& a : aHelps)
      if (strcmp(pszAbout, a[0]) == 0) pszHelp = a[1];
    fputs(pszHelp, stdout);
    return 0;
  }
  if (strcmp(pszCommand, "discover") == 0) return static_Discover(argc, argv);
  if (strcmp(pszCommand, "serve") == 0) return static_Serve(argc, argv);
  if (strcmp(pszCommand, "setsn") == 0) return static_Change(argc, argv, kChangeSn);
  if (strcmp(pszCommand, "setmac") == 0) return static_Change(argc, argv, kChangeMac);
  if (strcmp(pszCommand, "netconfig") == 0) return static_Change(argc, argv, kChangeNet);
  if (strcmp(pszCommand, "update") == 0) return Camtool_UpdateMain(argc, argv);
  fprintf(stderr, "camtool: unknown command \"%s\"; see \"camtool --help\"\n", pszCommand);
  return kExitUsage;
}
