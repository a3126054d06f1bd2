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
#include <strings.h>

#include "common/memory.h"
#include "message/json_path.h"
#include "tools/camtool/batch_address.h"
#include "tools/camtool/camera_history.h"
#include "tools/camtool/camtool.h"
#include "tools/camtool/device_config.h"
#include "tools/camtool/device_view.h"
#include "tools/camtool/discovery.h"
#include "tools/camtool/fleet_update.h"
#include "tools/camtool/hosts.h"
#include "tools/camtool/tftp_server.h"
#include "tools/camtool/ui.h"

namespace {

// This text goes to two places: static_Help prints it to standard output with status 0, while main
// prints it to standard error with status 2 when no command is typed. The COMMANDS list is kept by
// hand next to kCommands and kWords; the static_assert below does not look at it, so a new command
// needs its line here too.
const char kHelpMain[] =
    "NAME\n"
    "    camtool - find, configure and update the cameras on this LAN\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool COMMAND [OPTION]...\n"
    "    camtool help [COMMAND]\n"
    "    camtool --version\n"
    "\n"
    "COMMANDS\n"
    "    discover   list the cameras that answer a broadcast on the LAN (or at --hosts)\n"
    "    show       print one camera's whole identity and settings\n"
    "    serve      serve one file over TFTP, for cameras that fetch it\n"
    "    update     install a firmware package on one or many cameras\n"
    "    history    how a camera's last updates ended\n"
    "    setsn      set a camera's customer serial number\n"
    "    setmac     set a camera's MAC address\n"
    "    netconfig  set the IPv4 settings of one camera, or address many in a row\n"
    "    ui         a web page on this machine that does all of the above\n"
    "    help       this text, or a command's own (also: camtool COMMAND --help)\n"
    "\n"
    "PRIVILEGES\n"
    "    Most of camtool runs as any user. What needs more, and the capability\n"
    "    that does instead of root (given once: sudo setcap CAPABILITY+ep camtool):\n"
    "\n"
    "    netconfig --ip, --from  the ARP probe of each new address opens a packet\n"
    "                            socket, also with --dry-run: cap_net_raw\n"
    "    ui                      the page's address plan probes the same way:\n"
    "                            cap_net_raw\n"
    "    serve                   a port below 1024, such as the default 69:\n"
    "                            cap_net_bind_service\n"
    "    any command             the socket bound to each interface\n"
    "                            (SO_BINDTODEVICE): nothing from Linux 5.7 on,\n"
    "                            cap_net_raw before\n"
    "\n"
    "    When one is missing, the command says so in one line before it starts.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 the command failed, 2 a mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool discover\n"
    "    camtool update fw-2.1.pkg 02:5a:00:00:01:0b 192.168.1.65\n"
    "    camtool netconfig --mac 02:5a:00:00:01:0b --ip 192.168.1.64/24\n";

// The limits in this text are typed by hand and must follow the constants: "at most 64 at a time"
// is kHostsMaxParallel and "at most 4096 addresses" is kHostsMax, both in hosts.h, and the default
// time stands for kDiscoverDefaultMs.
const char kHelpDiscover[] =
    "NAME\n"
    "    camtool discover - list the cameras that answer a broadcast\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool discover [--iface NAME] [--time SECONDS] [--hosts LIST] [--wide]\n"
    "                     [--json | --csv FILE]\n"
    "\n"
    "DESCRIPTION\n"
    "    Broadcasts one discovery request to 255.255.255.255 port 10008 on every\n"
    "    interface that is up and has an IPv4 address (or only on NAME), collects\n"
    "    the replies for SECONDS, and prints one line per camera: address, MAC,\n"
    "    serial number, model, firmware version, the interface it answered on,\n"
    "    and how its last update ended (ok, failed, cancelled, interrupted,\n"
    "    running; \"-\" when it records none; camtool history DEVICE says more).\n"
    "    A camera seen on two interfaces is listed once. Cameras in another subnet\n"
    "    of the same segment answer too: their replies are broadcast.\n"
    "\n"
    "    Broadcasts do not cross a router. With --hosts, each address of LIST is\n"
    "    also asked by unicast (TCP port 10008, which the camera answers on the\n"
    "    connection), at most 64 at a time, each within SECONDS; every address\n"
    "    that gives no answer gets one line on standard error saying why.\n"
    "\n"
    "OPTIONS\n"
    "    --iface NAME    broadcast only on interface NAME (it needs an IPv4 address)\n"
    "    --time SECONDS  how long to collect replies, 0.1 to 60 (default 2)\n"
    "    --hosts LIST    also ask these addresses by unicast; LIST holds addresses\n"
    "                    (10.78.0.21), ranges (10.78.0.20-10.78.0.40 or\n"
    "                    10.78.0.20-40), CIDR blocks (10.78.0.0/24) and files of\n"
    "                    such items, one or more a line (a CSV with an \"address\"\n"
    "                    column, as --csv or update --report write, works too),\n"
    "                    separated by commas; repeatable; at most 4096 addresses\n"
    "    --wide          also netmask, gateway, DHCP and customer serial number, and\n"
    "                    when the last update ended\n"
    "    --json          one JSON object per camera and line, for scripts (with\n"
    "                    \"LastUpdate\": {\"Result\", \"Md5sum\", \"Ended\"} when known)\n"
    "    --csv FILE      write the inventory as CSV to FILE (\"-\": standard output)\n"
    "    --help          this text\n"
    "\n"
    "PRIVILEGES\n"
    "    None on Linux 5.7 and later. Before, the socket bound to each interface\n"
    "    needs root or cap_net_raw (sudo setcap cap_net_raw+ep camtool).\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the broadcast went out (also when no camera answered), 1 when it\n"
    "    could not be sent or FILE not written, 2 for a mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool discover --iface eth1 --time 5\n"
    "    camtool discover --csv cameras.csv\n"
    "    camtool discover --hosts 10.78.0.0/24,10.79.0.5 --wide\n"
    "    camtool discover --hosts cameras.csv\n";

// The options here are read by static_FindOne, which history shares, so a change to one of them
// there has to be described in both texts.
const char kHelpShow[] =
    "NAME\n"
    "    camtool show - print one camera's whole identity and settings\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool show DEVICE [--iface NAME] [--time SECONDS] [--hosts LIST] [--json]\n"
    "\n"
    "DESCRIPTION\n"
    "    Finds DEVICE (its MAC, or its address when no other camera has that\n"
    "    address) with one discovery, which ends as soon as it has answered, and\n"
    "    prints what it reports, one setting a line: address, netmask, gateway,\n"
    "    DHCP, MAC, serial number, customer serial number, model, firmware\n"
    "    version, last update, the interface it answered on and how it was\n"
    "    reached. A setting the camera does not report shows \"-\".\n"
    "\n"
    "OPTIONS\n"
    "    --iface NAME    broadcast only on interface NAME\n"
    "    --time SECONDS  how long to wait for the camera, 0.1 to 60 (default 2)\n"
    "    --hosts LIST    also ask these addresses by unicast, for a camera behind a\n"
    "                    router (see camtool discover --help)\n"
    "    --json          one JSON object, as discover --wide --json prints\n"
    "    --help          this text\n"
    "\n"
    "PRIVILEGES\n"
    "    None on Linux 5.7 and later. Before, the socket bound to each interface\n"
    "    needs root or cap_net_raw (sudo setcap cap_net_raw+ep camtool).\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the camera answered, 1 when it did not, 2 for a mistake on the\n"
    "    command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool show 02:5a:00:00:01:0b\n"
    "    camtool show 10.78.0.21 --hosts 10.78.0.21\n";

// The words about the exit status describe static_History: an answer with an empty journal is
// still 0, with a note on standard error, while a failed request to a camera that was found is 1.
const char kHelpHistory[] =
    "NAME\n"
    "    camtool history - how a camera's last updates ended\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool history DEVICE [--iface NAME] [--time SECONDS] [--hosts LIST] [--json]\n"
    "\n"
    "DESCRIPTION\n"
    "    Finds DEVICE (its MAC, or its address when no other camera has it) by\n"
    "    broadcast and asks it for the journal it keeps of its last 16 update\n"
    "    sessions, newest first: the session Id, when it started and ended, its\n"
    "    result (running, ok, failed, cancelled, interrupted), how many of the\n"
    "    package's items it wrote, the package's MD5 and the reason the camera\n"
    "    recorded. A session \"interrupted\" was cut short by a restart or a power\n"
    "    cut, and the reason names the item it was writing: run the update again\n"
    "    before the camera reboots.\n"
    "\n"
    "OPTIONS\n"
    "    --iface NAME    discover on interface NAME only\n"
    "    --time SECONDS  how long the discovery waits for the camera (default 2)\n"
    "    --hosts LIST    also ask these addresses by unicast, for a camera behind a\n"
    "                    router (see camtool discover --help)\n"
    "    --json          one JSON object per session and line, for scripts\n"
    "    --help          this text\n"
    "\n"
    "PRIVILEGES\n"
    "    None on Linux 5.7 and later. Before, the socket bound to each interface\n"
    "    needs root or cap_net_raw (sudo setcap cap_net_raw+ep camtool).\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the camera answered (also with no session recorded), 1 when it\n"
    "    is not found, does not answer or keeps no history, 2 for a mistake on\n"
    "    the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool history 02:5a:00:00:01:0b\n";

// The port range and the rule that --iface and --address exclude each other are enforced in
// static_Serve, which also demands --file; the default port comes from kTftpDefaultPort and the 69
// here has to agree with it.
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
    "PRIVILEGES\n"
    "    A port below 1024 (the default 69) needs root or cap_net_bind_service\n"
    "    (sudo setcap cap_net_bind_service+ep camtool); --iface before Linux 5.7\n"
    "    needs root or cap_net_raw.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after an interrupt, 1 when the file or the port cannot be opened, 2 for\n"
    "    a mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool serve --file fw-2.1.pkg --iface eth1\n";

// The range of 1 to 63 characters is repeated in the usage message of static_Setsn, while the test
// itself is Camtool_CheckCustomerSN; the three have to change together.
const char kHelpSetsn[] =
    "NAME\n"
    "    camtool setsn - set a camera's customer serial number\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool setsn (--mac MAC | DEVICE) --sn CUSTOMER_SN [--iface NAME] [--time SECONDS]\n"
    "                  [--hosts LIST]\n"
    "\n"
    "DESCRIPTION\n"
    "    Finds the camera whose MAC is MAC by broadcast, sends it the new customer\n"
    "    serial number (by broadcast too, so the camera may sit in another subnet),\n"
    "    then discovers it again and prints what it reports. With --hosts, each\n"
    "    step also goes by unicast to the addresses of LIST, for a camera behind\n"
    "    a router.\n"
    "\n"
    "OPTIONS\n"
    "    --mac MAC         the camera, as \"camtool discover\" lists it\n"
    "    DEVICE            the camera by its MAC, or by its address when no other\n"
    "                      camera has that address\n"
    "    --sn CUSTOMER_SN  1 to 63 printable characters\n"
    "    --iface NAME      broadcast only on interface NAME\n"
    "    --hosts LIST      also ask these addresses by unicast (see camtool discover\n"
    "                      --help)\n"
    "    --time SECONDS    how long each step waits for the camera (default 2)\n"
    "    --help            this text\n"
    "\n"
    "PRIVILEGES\n"
    "    None on Linux 5.7 and later; before, root or cap_net_raw.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the camera reports the new value, 1 when it is not found, refuses\n"
    "    or reports another value, 2 for a mistake on the command line.\n";

// "Accepted, but still answers with MAC" is the positive result of a ChangeFn: static_ChangeApply
// prints it as a note and still exits with 0.
const char kHelpSetmac[] =
    "NAME\n"
    "    camtool setmac - set a camera's MAC address\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool setmac (--mac MAC | DEVICE) --new-mac NEW_MAC [--eth NAME] [--iface NAME]\n"
    "                   [--time SECONDS] [--hosts LIST]\n"
    "\n"
    "DESCRIPTION\n"
    "    Finds the camera whose MAC is MAC by broadcast (and, with --hosts, by\n"
    "    unicast at the addresses of LIST), asks it to give its\n"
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
    "    --hosts LIST       also ask these addresses by unicast (see camtool\n"
    "                       discover --help)\n"
    "    --time SECONDS     how long each step waits for the camera (default 2)\n"
    "    --help             this text\n"
    "\n"
    "PRIVILEGES\n"
    "    None on Linux 5.7 and later; before, root or cap_net_raw.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the camera accepted NEW_MAC (a note says so when it still answers\n"
    "    with MAC), 1 when it is not found or refuses, 2 for a mistake on the\n"
    "    command line.\n";

// The two forms in the synopsis part ways in static_Netconfig: with --from the DEVICE operands go
// to static_BatchNetConfig, without it exactly one camera is taken and goes through
// static_ChangeApply. The limit of 256 cameras is applied by static_ChangeNext through
// kBatchMaxDevices.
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
    "    --ip ADDR       new IPv4 address (give --netmask with it), or ADDR/PREFIX\n"
    "                    such as 192.168.1.64/24 for both\n"
    "    --netmask MASK  new netmask, such as 255.255.255.0 or /24 (give --ip with it)\n"
    "    --gateway GW    new default gateway, inside the new subnet\n"
    "    --permanent     keep the settings over a restart\n"
    "    --force         set --ip even when another host answers for it\n"
    "    --from ADDR     the first address to give the DEVICEs (at most 256); ADDR/PREFIX\n"
    "                    gives the netmask too\n"
    "    --dry-run       with --from: show the plan, change nothing\n"
    "    --iface NAME    broadcast and probe only on interface NAME\n"
    "    --time SECONDS  how long each step waits for the camera (default 2)\n"
    "    --help          this text\n"
    "\n"
    "PRIVILEGES\n"
    "    --ip and --from probe addresses by ARP through a packet socket, which\n"
    "    needs root or cap_net_raw (sudo setcap cap_net_raw+ep camtool); so does\n"
    "    the socket bound to each interface before Linux 5.7. --gateway alone\n"
    "    needs neither on Linux 5.7 and later.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when every camera reports its new settings, 1 otherwise (with --from\n"
    "    the table says which; when the plan fails nothing is changed), 2 for a\n"
    "    mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool netconfig --mac 02:5a:00:00:01:0b --ip 192.168.1.64 --netmask 255.255.255.0\n"
    "    camtool netconfig 02:5a:00:00:01:0b --ip 192.168.1.64/24 --gateway 192.168.1.1\n"
    "    camtool netconfig --from 192.168.1.100 --gateway 192.168.1.1 --permanent \\\n"
    "        02:5a:00:00:01:0b 02:5a:00:00:01:0c 192.168.1.64\n";

// What Cli_Next returns for each option, shared by the commands' tables so that static_FindOne and
// static_ChangeNext can read the same option for several commands. The values start at 1 because
// the loops in static_Setmac and static_Netconfig go on only while the key is positive; a key of 0
// or less would end them early.
enum Key {
  kKeyIface = 1,
  kKeyTime,
  kKeyJson,
  kKeyCsv,
  kKeyFile,
  kKeyName,
  kKeyAddress,
  kKeyPort,
  kKeyMac,
  kKeySn,
  kKeyNewMac,
  kKeyEth,
  kKeyIp,
  kKeyNetmask,
  kKeyGateway,
  kKeyPermanent,
  kKeyForce,
  kKeyFrom,
  kKeyDryRun,
  kKeyHosts,
  kKeyWide
};

// Each entry gives the option's name without the dashes, whether it takes a value, and the key
// that static_Discover compares. An entry added here without a matching test in that loop would be
// accepted and have no effect.
constexpr CliOption kDiscoverOptions[] = {
    {"iface", kCliValue, kKeyIface}, {"time", kCliValue, kKeyTime},   {"json", kCliNoValue, kKeyJson},
    {"csv", kCliValue, kKeyCsv},     {"hosts", kCliValue, kKeyHosts}, {"wide", kCliNoValue, kKeyWide},
};
// static_FindOne does the reading for this table and for kHistoryOptions, so an option added to
// just one of them still has to be handled in that shared loop.
constexpr CliOption kShowOptions[] = {
    {"iface", kCliValue, kKeyIface},
    {"time", kCliValue, kKeyTime},
    {"json", kCliNoValue, kKeyJson},
    {"hosts", kCliValue, kKeyHosts},
};
constexpr CliOption kHistoryOptions[] = {
    {"iface", kCliValue, kKeyIface},
    {"time", kCliValue, kKeyTime},
    {"json", kCliNoValue, kKeyJson},
    {"hosts", kCliValue, kKeyHosts},
};
// There is no time option here: the server runs until it is stopped, and static_Serve has no
// discovery to limit.
constexpr CliOption kServeOptions[] = {
    {"file", kCliValue, kKeyFile},       {"name", kCliValue, kKeyName}, {"iface", kCliValue, kKeyIface},
    {"address", kCliValue, kKeyAddress}, {"port", kCliValue, kKeyPort},
};
// Only "sn" is the command's own; static_ChangeNext consumes the other four. The scan loop in
// static_Setsn depends on that, as it stops at the first key that is not kKeySn.
constexpr CliOption kSetsnOptions[] = {
    {"mac", kCliValue, kKeyMac},   {"sn", kCliValue, kKeySn},       {"iface", kCliValue, kKeyIface},
    {"time", kCliValue, kKeyTime}, {"hosts", kCliValue, kKeyHosts},
};
constexpr CliOption kSetmacOptions[] = {
    {"mac", kCliValue, kKeyMac},     {"new-mac", kCliValue, kKeyNewMac}, {"eth", kCliValue, kKeyEth},
    {"iface", kCliValue, kKeyIface}, {"time", kCliValue, kKeyTime},      {"hosts", kCliValue, kKeyHosts},
};
// This table has no "hosts" entry, so ChangeArgs::pHosts stays null for netconfig and
// static_Netconfig returns without freeing a list. Adding the option would call for a wrapper that
// owns the list, as static_SetsnMain does, and for handing the list to the batch.
constexpr CliOption kNetconfigOptions[] = {
    {"mac", kCliValue, kKeyMac},
    {"ip", kCliValue, kKeyIp},
    {"netmask", kCliValue, kKeyNetmask},
    {"gateway", kCliValue, kKeyGateway},
    {"permanent", kCliNoValue, kKeyPermanent},
    {"force", kCliNoValue, kKeyForce},
    {"from", kCliValue, kKeyFrom},
    {"dry-run", kCliNoValue, kKeyDryRun},
    {"iface", kCliValue, kKeyIface},
    {"time", kCliValue, kKeyTime},
};

// The scan of the words before the command. It has neither help text nor options of its own: main
// and static_Help print kHelpMain themselves.
const CliCommand kCamtool = {"camtool", nullptr, nullptr, 0, true, nullptr};
// The first member is the name that messages start with, and the second is also what static_Help
// prints for "camtool help discover". Cli_Count takes the number of options from the array, so a
// new table entry needs no change here.
const CliCommand kDiscover = {"camtool discover",          kHelpDiscover, kDiscoverOptions,
                              Cli_Count(kDiscoverOptions), false,         nullptr};
const CliCommand kShow = {"camtool show", kHelpShow, kShowOptions, Cli_Count(kShowOptions), false, nullptr};
const CliCommand kServe = {"camtool serve", kHelpServe, kServeOptions, Cli_Count(kServeOptions), false, nullptr};
const CliCommand kHistory = {"camtool history",          kHelpHistory, kHistoryOptions,
                             Cli_Count(kHistoryOptions), false,        nullptr};
const CliCommand kSetsn = {"camtool setsn", kHelpSetsn, kSetsnOptions, Cli_Count(kSetsnOptions), false, nullptr};
const CliCommand kSetmac = {"camtool setmac", kHelpSetmac, kSetmacOptions, Cli_Count(kSetmacOptions), false, nullptr};
// Both forms of the command share this one table, so the scan accepts --dry-run without --from and
// --ip with it; static_Netconfig and static_BatchNetConfig refuse such mixtures afterwards.
const CliCommand kNetconfig = {"camtool netconfig",          kHelpNetconfig, kNetconfigOptions,
                               Cli_Count(kNetconfigOptions), false,          nullptr};

// An address of a host list that gave no answer: one line each.
void static_OnMiss(uint32_t nAddr, const char* pszWhy, void* pUser) {
  char aAddr[INET_ADDRSTRLEN];
  Camtool_HostText(nAddr, aAddr);
  // pUser is the command's name as plain text, so whoever passes static_OnMiss to
  // Camtool_DiscoverHosts must pass a string with it. The line goes to standard error to keep a
  // JSON or CSV listing on standard output parseable.
  fprintf(stderr, "%s: %s did not answer (%s)\n", (const char*)pUser, aAddr, pszWhy);
}

// Runs one discovery to its full time (no callback ends it early), then writes the list in one of
// three forms: CSV when pszCsv is given, else JSON lines, else the table. pHosts may be null when
// no --hosts was given and stays the caller's. The result is an exit status, never -1.
int static_DiscoverRun(const char* pszIface, const CamHosts* pHosts, int nTimeMs, const char* pszCsv, bool bJson,
                       bool bWide) {
  CamDeviceList* pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
  if (pList == nullptr) {
    fprintf(stderr, "camtool discover: out of memory\n");
    return kCamtoolExitFailed;
  }
  // Camtool_DiscoverHosts fills this only when it fails, so it is read on that path alone.
  char aError[kCamtoolErrorSize];
  int nExit = 0;
  if (Camtool_DiscoverHosts(pszIface, pHosts, nTimeMs, pList, nullptr, nullptr, static_OnMiss,
                            (void*)"camtool discover", aError, sizeof(aError)) != 0) {
    fprintf(stderr, "camtool discover: %s\n", aError);
    COMMON_FREE(pList);
    return kCamtoolExitFailed;
  }
  if (pszCsv != nullptr) {
    // A "-" selects standard output, so a file of that very name has to be given with a folder, as
    // in "./-".
    bool bStdout = strcmp(pszCsv, "-") == 0;
    FILE* pOut = bStdout ? stdout : fopen(pszCsv, "w");
    if (pOut == nullptr) {
      fprintf(stderr, "camtool discover: cannot write \"%s\" (%s); name a file in a folder you can write\n", pszCsv,
              strerror(errno));
      nExit = kCamtoolExitFailed;
    } else {
      Camtool_WriteDeviceCsv(pOut, pList, bWide);
      // Output is buffered, so a full disk may show up only when the buffer is written out; the
      // result of this call is what makes the file count as written. Standard output is flushed
      // and left open, because it is not this function's to close.
      if ((bStdout ? fflush(pOut) : fclose(pOut)) != 0) {
        fprintf(stderr, "camtool discover: writing \"%s\" failed (%s)\n", pszCsv, strerror(errno));
        nExit = kCamtoolExitFailed;
      }
      // The count is left out when the CSV goes to standard output and when writing failed, so the
      // line appears only for a file that was closed without an error.
      if (!bStdout && nExit == 0)
        fprintf(stderr, "camtool discover: %d camera(s) written to %s\n", pList->nDevices, pszCsv);
    }
  } else if (bJson) {
    for (int i = 0; i < pList->nDevices; i++) Camtool_PrintDeviceJson(stdout, &pList->aDevices[i], bWide);
  } else {
    // The table goes to standard output and the count to standard error, so a pipe receives the
    // table alone.
    Camtool_PrintDeviceTable(stdout, pList, bWide);
    fprintf(stderr, "%d camera(s) answered\n", pList->nDevices);
  }
  // The list holds a fixed number of cameras. Those beyond it are only counted, and the user is
  // told in every output form, but the exit status does not change for it.
  if (pList->nDropped > 0)
    fprintf(stderr, "camtool discover: %d more camera(s) answered than are listed (at most %d)\n", pList->nDropped,
            kDiscoverMaxDevices);
  COMMON_FREE(pList);
  return nExit;
}

// nExit doubles as the state of the run: -1 means go on, and 0 or more is the exit status already
// decided. Each later step is guarded by nExit < 0, so the first problem wins, and every path
// reaches the COMMON_FREE of the host list at the end.
int static_Discover(int argc, char** argv) {
  const char* pszIface = nullptr;
  const char* pszCsv = nullptr;
  bool bJson = false, bWide = false;
  int nTimeMs = kDiscoverDefaultMs;
  CamHosts* pHosts = nullptr;
  int nExit = -1;
  CliScan tScan;
  Cli_Begin(&tScan, &kDiscover, argc, argv);
  // A value option given twice keeps the last value, whereas each --hosts goes through the same
  // pHosts pointer and adds to the list. For example "--time 1 --time 5" collects for 5 seconds.
  for (int nKey; nExit < 0 && (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    const char* pszValue = Cli_Value(&tScan);
    if (nKey == kCliExit) nExit = Cli_ExitStatus(&tScan);
    if (nKey == kKeyIface) pszIface = pszValue;
    if (nKey == kKeyCsv) pszCsv = pszValue;
    if (nKey == kKeyJson) bJson = true;
    if (nKey == kKeyWide) bWide = true;
    // The option helpers get the command for their message and report the mistake themselves, so
    // only the status has to be set here.
    if (nKey == kKeyHosts && Camtool_HostsOption(&kDiscover, pszValue, &pHosts) != 0) nExit = kCamtoolExitUsage;
    if (nKey == kKeyTime && Camtool_TimeOption(&kDiscover, pszValue, &nTimeMs) != 0) nExit = kCamtoolExitUsage;
  }
  if (nExit < 0 && Cli_NoOperands(&tScan) != 0) nExit = kCamtoolExitUsage;
  if (nExit < 0 && bJson && pszCsv != nullptr)
    nExit = Cli_Usage(&kDiscover, "--json and --csv exclude each other; pick one");
  // The privilege test comes after the checks of the command line, so a typing mistake gives
  // status 2 even for a user who also lacks the privilege.
  if (nExit < 0 && Camtool_CheckPrivilege(kDiscover.pszName, kCamNeedBindToDevice, 0) != 0) nExit = kCamtoolExitFailed;
  if (nExit < 0) nExit = static_DiscoverRun(pszIface, pHosts, nTimeMs, pszCsv, bJson, bWide);
  COMMON_FREE(pHosts);
  return nExit;
}

// Written by the signal handler and handed by address to Camtool_Tftp_Run. A volatile sig_atomic_t
// is the type that C and C++ let a handler store to; the handler does nothing else, because few
// library calls are allowed there. It is never set back to 0, so one process serves once.
volatile sig_atomic_t g_nStop = 0;
void static_OnSignal(int) { g_nStop = 1; }

// Scans and checks the options, then creates, runs and destroys one server. Unlike static_Discover
// it can return at once from any check, as nothing is owned before Camtool_Tftp_Create. The texts
// in tConfig point into argv, which lasts as long as the process.
int static_Serve(int argc, char** argv) {
  TftpServerConfig tConfig = {nullptr, nullptr, nullptr, nullptr, kTftpDefaultPort};
  CliScan tScan;
  Cli_Begin(&tScan, &kServe, argc, argv);
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    const char* pszValue = Cli_Value(&tScan);
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
    if (nKey == kKeyFile) tConfig.pszFile = pszValue;
    if (nKey == kKeyName) tConfig.pszName = pszValue;
    if (nKey == kKeyIface) tConfig.pszIface = pszValue;
    if (nKey == kKeyAddress) tConfig.pszAddress = pszValue;
    if (nKey == kKeyPort) {
      char* pEnd = nullptr;
      long nPort = strtol(pszValue, &pEnd, 10);
      // An empty value leaves pEnd at the start, and "69x" leaves it on the "x"; both are refused.
      // A number too large for a long comes back as the largest or smallest long, which the range
      // test catches just like 70000.
      if (pEnd == pszValue || *pEnd != '\0' || nPort < 1 || nPort > 65535)
        return Cli_Usage(&kServe, "--port takes a UDP port from 1 to 65535");
      tConfig.nPort = (int)nPort;
    }
  }
  // A non-zero status means that a stray operand was found and reported, for example a file name
  // typed without --file.
  if (int nExit = Cli_NoOperands(&tScan)) return nExit;
  if (tConfig.pszFile == nullptr) return Cli_Usage(&kServe, "name the file to serve with --file FILE");
  if (tConfig.pszIface != nullptr && tConfig.pszAddress != nullptr)
    return Cli_Usage(&kServe, "--iface and --address exclude each other; pick one");
  struct in_addr tAddr;
  // tAddr is used only to see that the text parses; the server is given the text itself. The test
  // runs after the scan, so it sees the last --address when several are given.
  if (tConfig.pszAddress != nullptr && inet_pton(AF_INET, tConfig.pszAddress, &tAddr) != 1)
    return Cli_Usage(&kServe, "--address takes an IPv4 address of this machine such as 192.168.1.10, not \"%s\"",
                     tConfig.pszAddress);
  // Two separate needs: binding to an interface, asked for only with --iface, and a low port,
  // asked for only below kCamtoolFirstFreePort. When both are missing, the first one reported ends
  // the command. With "--port 10069" and no --iface neither is asked for.
  if ((tConfig.pszIface != nullptr && Camtool_CheckPrivilege(kServe.pszName, kCamNeedBindToDevice, 0) != 0) ||
      (tConfig.nPort < kCamtoolFirstFreePort &&
       Camtool_CheckPrivilege(kServe.pszName, kCamNeedLowPort, tConfig.nPort) != 0))
    return kCamtoolExitFailed;
  char aError[kCamtoolErrorSize];
  TftpServer* pServer = Camtool_Tftp_Create(&tConfig, aError, sizeof(aError));
  if (pServer == nullptr) {
    fprintf(stderr, "camtool serve: %s\n", aError);
    return kCamtoolExitFailed;
  }
  // The handler goes in only once the server exists; until then Ctrl-C keeps its former action.
  // From here on a stop is a flag that lets Camtool_Tftp_Run return, so the counts below are still
  // printed and the server destroyed.
  Camtool_CatchStop(static_OnSignal);
  fprintf(stderr, "camtool serve: serving on port %d; Ctrl-C to stop\n", Camtool_Tftp_Port(pServer));
  int nResult = Camtool_Tftp_Run(pServer, &g_nStop);
  int64_t nDone = 0, nFailed = 0;
  // The counts belong to the server, so they have to be read before Camtool_Tftp_Destroy.
  Camtool_Tftp_Counts(pServer, &nDone, &nFailed);
  // An int64_t is a plain long on some platforms, so the casts are what make the arguments match
  // %lld.
  fprintf(stderr, "camtool serve: %lld transfer(s) done, %lld ended early\n", (long long)nDone, (long long)nFailed);
  Camtool_Tftp_Destroy(pServer);
  return nResult == 0 ? 0 : kCamtoolExitFailed;
}

// 0 when pszDevice is a MAC or an IPv4 address; else the usage message and -1.
int static_DeviceText(const CliCommand* pCommand, const char* pszDevice) {
  if (Camtool_IsDeviceText(pszDevice)) return 0;
  // The status that Cli_Usage returns is dropped here; callers turn the -1 into kCamtoolExitUsage
  // themselves.
  Cli_Usage(pCommand, "\"%s\" names no camera; give its MAC (02:5a:00:00:01:0b) or its address (192.168.1.64)",
            pszDevice);
  return -1;
}

// ADDR/PREFIX (192.168.1.64/24) where an address and a netmask are asked,
// and /PREFIX or PREFIX where a netmask is: the address part stays in
// *ppszAddr (copied to szAddr) and the prefix, as a netmask, goes to
// *ppszNetmask (in szMask). 0, or the usage error's exit status.
int static_Prefixes(const CliCommand* pCommand, const char* pszAddrOption, const char** ppszAddr,
                    const char** ppszNetmask, char (&szAddr)[INET_ADDRSTRLEN], char (&szMask)[INET_ADDRSTRLEN],
                    char (&szGiven)[INET_ADDRSTRLEN]) {
  // Turns prefix digits into dotted text, false when they are not a number from 0 to 32. For "24"
  // the shift is 8 bits, 0xffffffff becomes 0xffffff00 and the text 255.255.255.0. Prefix 0 is
  // handled apart because shifting a 32-bit value by 32 is undefined. The isdigit test refuses an
  // empty text, a sign and leading blanks, which strtol would let through.
  auto fnMask = [](const char* pszPrefix, char* pszOut) {
    char* pEnd = nullptr;
    long nPrefix = strtol(pszPrefix, &pEnd, 10);
    if (!isdigit((unsigned char)pszPrefix[0]) || *pEnd != '\0' || nPrefix > 32) return false;
    uint32_t uMask = nPrefix == 0 ? 0 : 0xffffffffu << (32 - nPrefix);
    struct in_addr tMask = {htonl(uMask)};
    inet_ntop(AF_INET, &tMask, pszOut, INET_ADDRSTRLEN);
    return true;
  };
  const char* pszNetmask = *ppszNetmask;
  if (pszNetmask != nullptr && strchr(pszNetmask, '.') == nullptr) {
    if (!fnMask(pszNetmask + (pszNetmask[0] == '/'), szGiven))
      return Cli_Usage(pCommand, "--netmask takes a netmask such as 255.255.255.0 or /24, not \"%s\"", pszNetmask);
    *ppszNetmask = pszNetmask = szGiven;
  }
  // No address at all, or one without a slash, is no error: the function then has at most
  // rewritten the netmask. This is also the path of a change that sets only the gateway.
  const char* pszSlash = *ppszAddr != nullptr ? strchr(*ppszAddr, '/') : nullptr;
  if (pszSlash == nullptr) return 0;
  // The address part must leave room for the terminating zero: 15 characters fit into the 16 bytes
  // of szAddr, while 16 or more are refused instead of being cut. Whether the part is an address
  // at all is not tested here.
  if (pszSlash - *ppszAddr >= INET_ADDRSTRLEN || !fnMask(pszSlash + 1, szMask))
    return Cli_Usage(pCommand, "%s takes ADDR or ADDR/PREFIX such as 192.168.1.64/24, not \"%s\"", pszAddrOption,
                     *ppszAddr);
  if (pszNetmask != nullptr && strcmp(pszNetmask, szMask) != 0)
    return Cli_Usage(pCommand, "%s %s and --netmask %s disagree; give the netmask once", pszAddrOption, *ppszAddr,
                     *ppszNetmask);
  // The address is copied without its slash and the caller's pointers are moved to szAddr and
  // szMask. Those buffers belong to the caller and must outlive every use of the two pointers.
  snprintf(szAddr, INET_ADDRSTRLEN, "%.*s", (int)(pszSlash - *ppszAddr), *ppszAddr);
  *ppszAddr = szAddr;
  *ppszNetmask = szMask;
  return 0;
}

// One session as a JSON line, with the members the camera reports.
void static_PrintSessionJson(const CamSession& t) {
  // Common_Json_SetAttrValue has a separate argument for each kind of value (double, text, int);
  // the type names the one that counts, and the others are 0 or null. A mismatch would store the
  // filler instead of the value.
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  Common_Json_SetAttrValue(pTree, -1, "Id", JSON_INT, 0, nullptr, t.nId);
  Common_Json_SetAttrValue(pTree, -1, "Md5sum", JSON_STRING, 0, t.szMd5sum, 0);
  // Sizes and times go in as doubles because the integer argument is used for plain ints; a double
  // holds whole numbers exactly up to 2 to the power of 53.
  Common_Json_SetAttrValue(pTree, -1, "FileSize", JSON_DOUBLE, (double)t.nFileSize, nullptr, 0);
  Common_Json_SetAttrValue(pTree, -1, "TransMode", JSON_INT, 0, nullptr, t.nTransMode);
  Common_Json_SetAttrValue(pTree, -1, "Started", JSON_DOUBLE, (double)t.nStarted, nullptr, 0);
  Common_Json_SetAttrValue(pTree, -1, "Ended", JSON_DOUBLE, (double)t.nEnded, nullptr, 0);
  Common_Json_SetAttrValue(pTree, -1, "Result", JSON_STRING, 0, t.szResult, 0);
  Common_Json_SetAttrValue(pTree, -1, "Reason", JSON_STRING, 0, t.szReason, 0);
  Common_Json_SetAttrValue(pTree, -1, "Items", JSON_INT, 0, nullptr, t.nItems);
  Common_Json_SetAttrValue(pTree, -1, "ItemsDone", JSON_INT, 0, nullptr, t.nItemsDone);
  // The text is a separate allocation that outlasts the tree and is freed on its own. When it
  // cannot be made, the session prints no line and the loop in static_History goes on with the
  // next one.
  char* pszText = Common_Json_PrintUnformatted(pTree, nullptr);
  Common_Json_Delete(pTree);
  if (pszText != nullptr) printf("%s\n", pszText);
  COMMON_FREE(pszText);
}

// The camera named (a DeviceFind) has answered: a discovery for one camera
// (show, history) ends there.
struct DeviceFind {
  // The DEVICE operand as typed, a MAC or an address; it points into argv and is not owned.
  const char* pszDevice;
};

// Asks the question of the list gathered so far. A failed lookup only means "not yet" here, so its
// message is thrown away; static_FindOne looks again after the discovery and reports that message.
bool static_DeviceFound(const CamDeviceList* pList, void* pUser) {
  int nIndex = -1;
  char aError[kCamtoolErrorSize];
  return Camtool_FindDevice(pList, ((const DeviceFind*)pUser)->pszDevice, 0, &nIndex, aError, sizeof(aError)) == 0;
}

// One camera of show and history, and how to print it.
struct OneCamera {
  bool bJson;
  CamDeviceList* pList;  // COMMON_FREE it
  // Points into pList->aDevices, so it is valid only until pList is freed, and null unless
  // static_FindOne returned -1.
  const CamDevice* pDevice;
};

// Reads "[--iface NAME] [--time SECONDS] [--hosts LIST] [--json] DEVICE" of
// pCommand and finds DEVICE with one discovery (broadcast and the host
// list), ended once it has answered. -1 with *pOne filled, or the exit
// status (the message printed).
int static_FindOne(const CliCommand* pCommand, int argc, char** argv, OneCamera* pOne) {
  const char* pszIface = nullptr;
  int nTimeMs = kDiscoverDefaultMs;
  CamHosts* pHosts = nullptr;
  int nExit = -1;
  // Cleared before anything can fail, so pList is null on an early exit. show and history depend
  // on this: they free pList whatever the result was.
  memset(pOne, 0, sizeof(*pOne));
  CliScan tScan;
  Cli_Begin(&tScan, pCommand, argc, argv);
  for (int nKey; nExit < 0 && (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    const char* pszValue = Cli_Value(&tScan);
    if (nKey == kCliExit) nExit = Cli_ExitStatus(&tScan);
    if (nKey == kKeyIface) pszIface = pszValue;
    if (nKey == kKeyJson) pOne->bJson = true;
    if (nKey == kKeyHosts && Camtool_HostsOption(pCommand, pszValue, &pHosts) != 0) nExit = kCamtoolExitUsage;
    if (nKey == kKeyTime && Camtool_TimeOption(pCommand, pszValue, &nTimeMs) != 0) nExit = kCamtoolExitUsage;
  }
  int nOperands = 0;
  // Operands are asked for only after a scan that ended normally. Otherwise apszOperands stays
  // null, and each use of it below is behind nExit < 0.
  char** apszOperands = nExit < 0 ? Cli_Operands(&tScan, &nOperands) : nullptr;
  if (nExit < 0 && nOperands != 1)
    nExit = Cli_Usage(pCommand, "name one camera, by its MAC or its address (see camtool discover)");
  if (nExit < 0 && static_DeviceText(pCommand, apszOperands[0]) != 0) nExit = kCamtoolExitUsage;
  if (nExit < 0 && Camtool_CheckPrivilege(pCommand->pszName, kCamNeedBindToDevice, 0) != 0) nExit = kCamtoolExitFailed;
  if (nExit < 0) {
    pOne->pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
    // Preset because a failed allocation skips both calls that would write a message; the shared
    // fprintf below then has this one to print.
    char aError[kCamtoolErrorSize] = "out of memory";
    DeviceFind tFind = {apszOperands[0]};
    int nIndex = -1;
    // The order matters: the list must exist before the discovery fills it, and the lookup reads
    // what the discovery left. The lookup is repeated after static_DeviceFound because that
    // callback only reports yes or no and does not keep the index.
    if (pOne->pList == nullptr ||
        Camtool_DiscoverHosts(pszIface, pHosts, nTimeMs, pOne->pList, static_DeviceFound, &tFind, static_OnMiss,
                              (void*)pCommand->pszName, aError, sizeof(aError)) != 0 ||
        Camtool_FindDevice(pOne->pList, apszOperands[0], nTimeMs, &nIndex, aError, sizeof(aError)) != 0) {
      fprintf(stderr, "%s: %s\n", pCommand->pszName, aError);
      nExit = kCamtoolExitFailed;
    } else {
      // On failure pList may already be allocated and stays in *pOne for the caller to free; only
      // the host list is released here, since the discovery that used it is over.
      pOne->pDevice = &pOne->pList->aDevices[nIndex];
    }
  }
  COMMON_FREE(pHosts);
  return nExit;
}

// Two exchanges: static_FindOne learns the camera's present address, then Camtool_GetHistory asks
// that address for the journal. So DEVICE may be a MAC although the second request needs an
// address.
int static_History(int argc, char** argv) {
  OneCamera tOne;
  int nExit = static_FindOne(&kHistory, argc, argv, &tOne);
  if (nExit >= 0) {
    COMMON_FREE(tOne.pList);
    return nExit;
  }
  const bool bJson = tOne.bJson;
  CamHistory* pHistory = (CamHistory*)COMMON_CALLOC(1, sizeof(CamHistory));
  char aError[kCamtoolErrorSize];
  // Failure is the preset result, and only the branch that received a history changes it to 0, so
  // both error branches just print their message.
  nExit = kCamtoolExitFailed;
  if (pHistory == nullptr) {
    fprintf(stderr, "camtool history: out of memory\n");
  } else if (Camtool_GetHistory(tOne.pDevice->szAddress, pHistory, aError, sizeof(aError)) != 0) {
    fprintf(stderr, "camtool history: camera %s: %s\n", tOne.pDevice->szMac, aError);
  } else {
    nExit = 0;
    // The heading is part of the table only. With --json each line of the output is one object,
    // and an empty journal gives no output line at all.
    if (!bJson) {
      printf("%-10s  %-19s  %-19s  %-11s  %5s  %-32s  %s\n", "ID", "STARTED", "ENDED", "RESULT", "ITEMS", "MD5",
             "REASON");
    }
    for (int i = 0; i < pHistory->nSessions; i++) {
      const CamSession& t = pHistory->aSessions[i];
      if (bJson) {
        static_PrintSessionJson(t);
        continue;
      }
      // szItems is sized for the worst case: two ints of 11 characters each (-2147483648), the
      // slash and the terminating zero make 24. A session that wrote 3 of 5 items shows "3/5".
      char szStarted[32], szEnded[32], szItems[24];
      Camtool_FormatTime(t.nStarted, szStarted, sizeof(szStarted));
      Camtool_FormatTime(t.nEnded, szEnded, sizeof(szEnded));
      snprintf(szItems, sizeof(szItems), "%d/%d", t.nItemsDone, t.nItems);
      printf("%-10d  %-19s  %-19s  %-11s  %5s  %-32s  %s\n", t.nId, szStarted, szEnded, t.szResult, szItems,
             t.szMd5sum[0] != '\0' ? t.szMd5sum : "-", t.szReason[0] != '\0' ? t.szReason : "-");
    }
    // This goes to standard error and leaves the status at 0, because a camera without sessions
    // did answer. It reads pDevice, so it has to come before the list is freed.
    if (pHistory->nSessions == 0) fprintf(stderr, "camera %s has no update recorded\n", tOne.pDevice->szMac);
  }
  COMMON_FREE(tOne.pList);
  COMMON_FREE(pHistory);
  return nExit;
}

// netconfig --from ADDRESS DEVICE...: the batch, with the options shared
// with the single change in *pChange.
int static_BatchNetConfig(const CamChange* pChange, const char* pszMacArg, const char* pszFrom, bool bDryRun,
                          const char* const* apszDevices, int nDevices) {
  // The checks run from the cheapest to the ones that touch the system: wrong combinations first,
  // then the addresses, then each DEVICE text, then the privileges. Camtool_BatchAddress is
  // therefore reached only with a command line that passed them all.
  if (nDevices == 0) return Cli_Usage(&kNetconfig, "list the cameras after --from ADDRESS, by MAC or address");
  if (pszMacArg != nullptr || pChange->pszIpv4 != nullptr)
    return Cli_Usage(&kNetconfig, "--from takes the cameras as a list; leave out --mac and --ip");
  if (pChange->bForce) return Cli_Usage(&kNetconfig, "--from never takes an address in use; leave out --force");
  char aText[kCamtoolErrorSize];
  if (Camtool_CheckNetArgs("--from", pszFrom, pChange->pszNetmask, pChange->pszGateway, false, aText, sizeof(aText)) !=
      0)
    return Cli_Usage(&kNetconfig, "%s", aText);
  for (int i = 0; i < nDevices; i++)
    if (static_DeviceText(&kNetconfig, apszDevices[i]) != 0) return kCamtoolExitUsage;
  // The packet socket is asked for even with --dry-run, because the plan itself depends on ARP
  // probes: without them the addresses shown could differ from those a real run would pick.
  if (Camtool_CheckPrivilege(kNetconfig.pszName, kCamNeedBindToDevice, 0) != 0 ||
      Camtool_CheckPrivilege(kNetconfig.pszName, kCamNeedPacketSocket, 0) != 0)
    return kCamtoolExitFailed;
  // tBatch is filled member by member and not cleared first, so a member added to CamBatch has to
  // be assigned here too, unless its type gives it a default. The texts are borrowed from argv or
  // from static_Netconfig's buffers, all of which outlive the call.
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
  // Only a negative result carries a message in aText. A positive one also ends in
  // kCamtoolExitFailed, but nothing is printed for it here, as the batch has written its own
  // output to the two streams.
  if (nResult < 0) fprintf(stderr, "camtool netconfig: %s\n", aText);
  return nResult == 0 ? 0 : kCamtoolExitFailed;
}

// What setsn, setmac and netconfig share: the camera, named with --mac MAC
// or as DEVICE, and how each step reaches it (--iface, --time).
struct ChangeArgs {
  const CliCommand* pCommand;
  // Its pszMac points at szMac below, inside this same struct, so a ChangeArgs must not be copied
  // or moved after static_ChangeBegin; it is passed by pointer throughout.
  CamChange tChange;
  const char* pszMacArg;
  // Set only when static_ChangeNext returns kCliEnd, together with nDevices; after kCliExit it
  // need not be set.
  char** apszDevices;  // the DEVICE operands
  int nDevices;
  const char* pszDevice;  // the one camera named
  // True when the text parsed as a MAC. When false, szMac is not usable until static_ChangeApply
  // has resolved the address.
  bool bByMac;
  // Room for six pairs, five colons and the terminating zero, which is 18 bytes.
  char szMac[18];    // its MAC, normalised (after static_ChangeApply's discovery, when named by address)
  int nExit;         // after kCliExit
  // tChange.pHosts holds the same pointer without owning it, so the list may be freed only after
  // the change has run.
  CamHosts* pHosts;  // --hosts, owned (COMMON_FREE)
};

// Must run before the first static_ChangeNext. The clearing is what makes "option not given"
// visible later, as null texts, false flags and no cameras; the time is the one setting with a
// default other than zero.
void static_ChangeBegin(ChangeArgs* pArgs, const CliCommand* pCommand) {
  memset(pArgs, 0, sizeof(*pArgs));
  pArgs->pCommand = pCommand;
  pArgs->tChange.nTimeMs = kDiscoverDefaultMs;
  pArgs->tChange.pszMac = pArgs->szMac;
}

// The next option that is the command's own, kCliEnd after the last one
// (the DEVICEs then in *pArgs), or kCliExit (with pArgs->nExit).
int static_ChangeNext(ChangeArgs* pArgs, CliScan* pScan) {
  // Shared options are stored and the loop goes on; any other option is returned while the scan
  // still stands on it, so the caller can read Cli_Value itself. With "--iface eth1 --sn A7
  // DEVICE" the first call stores eth1 and returns kKeySn, and the second returns kCliEnd with one
  // device.
  for (;;) {
    int nKey = Cli_Next(pScan);
    const char* pszValue = Cli_Value(pScan);
    if (nKey == kKeyIface) {
      pArgs->tChange.pszIface = pszValue;
    } else if (nKey == kKeyMac) {
      pArgs->pszMacArg = pszValue;
    } else if (nKey == kKeyHosts) {
      // A list from an earlier --hosts may already be held when a later one fails, so the caller
      // has to take over pArgs->pHosts after kCliExit as well.
      if (Camtool_HostsOption(pArgs->pCommand, pszValue, &pArgs->pHosts) != 0) {
        pArgs->nExit = kCamtoolExitUsage;
        return kCliExit;
      }
      pArgs->tChange.pHosts = pArgs->pHosts;
    } else if (nKey == kKeyTime) {
      if (Camtool_TimeOption(pArgs->pCommand, pszValue, &pArgs->tChange.nTimeMs) != 0) {
        pArgs->nExit = kCamtoolExitUsage;
        return kCliExit;
      }
    } else if (nKey == kCliExit) {
      pArgs->nExit = Cli_ExitStatus(pScan);
      return kCliExit;
    } else if (nKey == kCliEnd) {
      pArgs->apszDevices = Cli_Operands(pScan, &pArgs->nDevices);
      // The limit is tested here for every command of this family; setsn, setmac and a single
      // netconfig then narrow it to one camera in static_ChangeCamera.
      if (pArgs->nDevices <= kBatchMaxDevices) return kCliEnd;
      pArgs->nExit = Cli_Usage(pArgs->pCommand, "at most %d cameras in one run; split the list", kBatchMaxDevices);
      return kCliExit;
    } else {
      return nKey;
    }
  }
}

// Checks that one camera is named, by MAC or address. -1 when it is, else
// the exit status of the usage error reported; pszSeveral says what to do
// when several are.
int static_ChangeCamera(ChangeArgs* pArgs, const char* pszSeveral) {
  const CliCommand* pCommand = pArgs->pCommand;
  // Passed as an argument to "%s" and not as the format, so a percent sign in the caller's text
  // would print as it is.
  if (pArgs->nDevices > 1) return Cli_Usage(pCommand, "%s", pszSeveral);
  if (pArgs->nDevices == 1 && pArgs->pszMacArg != nullptr)
    return Cli_Usage(pCommand, "name the camera once: with --mac MAC or as DEVICE");
  // Without a DEVICE this is the --mac text, or null when neither was given, which the next test
  // reports.
  pArgs->pszDevice = pArgs->nDevices == 1 ? pArgs->apszDevices[0] : pArgs->pszMacArg;
  if (pArgs->pszDevice == nullptr)
    return Cli_Usage(pCommand,
                     "name the camera with --mac MAC, or as DEVICE: its MAC or address (see camtool discover)");
  // A successful parse writes the normalised MAC straight to where tChange.pszMac points, so the
  // change needs no further copy.
  pArgs->bByMac = Camtool_ParseMac(pArgs->pszDevice, pArgs->szMac) == 0;
  if (!pArgs->bByMac && pArgs->pszMacArg != nullptr)
    return Cli_Usage(pCommand, "--mac takes a MAC address such as 02:5a:00:00:01:0b");
  if (!pArgs->bByMac && static_DeviceText(pCommand, pArgs->pszDevice) != 0) return kCamtoolExitUsage;
  return -1;
}

// The contract that static_ChangeApply relies on: negative is a failure with its reason in
// pszError, 0 is success, and positive is success with a remark in pszError. pAfter arrives
// cleared and keeps an empty szMac when nothing could be read back from the camera.
typedef int (*ChangeFn)(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize);

// Finds the camera's MAC when it was named by address, runs the change and
// prints what the camera reports after it. The exit status.
int static_ChangeApply(ChangeArgs* pArgs, ChangeFn pfnChange) {
  const char* pszCommand = pArgs->pCommand->pszName;
  const CamChange* pChange = &pArgs->tChange;
  if (Camtool_CheckPrivilege(pszCommand, kCamNeedBindToDevice, 0) != 0) return kCamtoolExitFailed;
  // A new address is probed by ARP before it is sent, which takes a packet socket. setsn, setmac
  // and a change of the gateway alone leave pszIpv4 null and skip this need.
  if (pChange->pszIpv4 != nullptr && Camtool_CheckPrivilege(pszCommand, kCamNeedPacketSocket, 0) != 0)
    return kCamtoolExitFailed;
  char aError[kCamtoolErrorSize];
  // Writes the MAC into szMac and so into pChange->pszMac as well; from here on the change works
  // by MAC, however the camera was named. A camera named by MAC saves this discovery.
  if (!pArgs->bByMac && Camtool_ResolveDevice(pChange->pszIface, pChange->pHosts, pChange->nTimeMs, pArgs->pszDevice,
                                              pArgs->szMac, aError, sizeof(aError)) != 0) {
    fprintf(stderr, "%s: %s\n", pszCommand, aError);
    return kCamtoolExitFailed;
  }
  CamDevice tAfter;
  // The empty MAC serves as the sign that nothing was read back, so the struct must be cleared
  // before the change runs.
  memset(&tAfter, 0, sizeof(tAfter));
  int nResult = pfnChange(pChange, &tAfter, aError, sizeof(aError));
  // Printed on failure too, because the camera may have answered with other values than those
  // asked for: "now" marks a change that took effect or came with a remark, "read back" one that
  // failed.
  if (tAfter.szMac[0] != '\0')
    printf("%s  mac %s  serial %s  customer-sn %s  address %s  netmask %s  gateway %s  (via %s)\n",
           nResult >= 0 ? "now" : "read back", tAfter.szMac, tAfter.szSerial, tAfter.szCustomerSN, tAfter.szAddress,
           tAfter.szNetmask, tAfter.szGateway[0] != '\0' ? tAfter.szGateway : "none", tAfter.szIface);
  if (nResult > 0) fprintf(stderr, "%s: note: %s\n", pszCommand, aError);
  if (nResult < 0) {
    fprintf(stderr, "%s: %s\n", pszCommand, aError);
    return kCamtoolExitFailed;
  }
  return 0;
}

// Returns from many places and frees nothing. The host list is handed out through ppHosts right
// after the scan, before the first return, so static_SetsnMain can free it on every path.
int static_Setsn(int argc, char** argv, CamHosts** ppHosts) {
  ChangeArgs tArgs;
  static_ChangeBegin(&tArgs, &kSetsn);
  CliScan tScan;
  Cli_Begin(&tScan, &kSetsn, argc, argv);
  // With this command's table, static_ChangeNext can return only kKeySn, kCliEnd or kCliExit, so
  // leaving the loop means that the scan is over.
  int nKey;
  while ((nKey = static_ChangeNext(&tArgs, &tScan)) == kKeySn) tArgs.tChange.pszCustomerSN = Cli_Value(&tScan);
  *ppHosts = tArgs.pHosts;
  if (nKey == kCliExit) return tArgs.nExit;
  // The status is -1 when a camera is named properly, so 0 or more means a reported mistake; the
  // same test follows in setmac and netconfig.
  int nExit = static_ChangeCamera(&tArgs, "name one camera");
  if (nExit >= 0) return nExit;
  const char* psz = tArgs.tChange.pszCustomerSN;
  // A missing --sn is told apart from an empty one: null is reported here, and the content is
  // judged by Camtool_CheckCustomerSN on the next line.
  if (psz == nullptr) return Cli_Usage(&kSetsn, "give the new customer serial number with --sn");
  if (Camtool_CheckCustomerSN(psz) != 0) return Cli_Usage(&kSetsn, "--sn takes 1 to 63 printable ASCII characters");
  return static_ChangeApply(&tArgs, Camtool_SetCustomerSN);
}

int static_SetsnMain(int argc, char** argv) {
  // The host list outlives the change it is read for.
  CamHosts* pHosts = nullptr;
  int nExit = static_Setsn(argc, argv, &pHosts);
  COMMON_FREE(pHosts);
  return nExit;
}

// Same division of work as in setsn: this function hands the host list out through ppHosts before
// its first return, and static_SetmacMain frees it once the change is over.
int static_Setmac(int argc, char** argv, CamHosts** ppHosts) {
  ChangeArgs tArgs;
  static_ChangeBegin(&tArgs, &kSetmac);
  CliScan tScan;
  Cli_Begin(&tScan, &kSetmac, argc, argv);
  const char* pszNewMac = nullptr;
  int nKey;
  // Takes kCliEnd and kCliExit as not positive, so any of the command's own keys keeps the loop
  // going.
  while ((nKey = static_ChangeNext(&tArgs, &tScan)) > 0) {
    if (nKey == kKeyNewMac) pszNewMac = Cli_Value(&tScan);
    if (nKey == kKeyEth) tArgs.tChange.pszEth = Cli_Value(&tScan);
  }
  *ppHosts = tArgs.pHosts;
  if (nKey == kCliExit) return tArgs.nExit;
  int nExit = static_ChangeCamera(&tArgs, "name one camera");
  if (nExit >= 0) return nExit;
  // tChange.pszNewMac will point at this local buffer. That holds because static_ChangeApply runs
  // to its end before this function returns.
  char aNewMac[18];
  char aWhy[kCamtoolErrorSize];
  // The null test has to come first, so that a missing --new-mac never reaches the parser; both
  // mistakes get the same message.
  if (pszNewMac == nullptr || Camtool_ParseMac(pszNewMac, aNewMac) != 0)
    return Cli_Usage(&kSetmac, "give the new address with --new-mac, such as 02:5a:00:00:01:0c");
  // A group address has the lowest bit of its first byte set: 03 is refused for that reason, while
  // 02 is even and names a single station. The reason left in aWhy is not printed; the fixed text
  // is.
  if (Camtool_CheckNewMac(pszNewMac, aNewMac, aWhy, sizeof(aWhy)) != 0)
    return Cli_Usage(&kSetmac, "--new-mac is a group (multicast) address; its first byte must be even");
  tArgs.tChange.pszNewMac = aNewMac;
  const char* pszEth = tArgs.tChange.pszEth;
  // A missing --eth is accepted here. A given name must be non-empty and strictly shorter than
  // kDiscoverIfNameSize, which leaves a byte for the terminating zero.
  bool bName = pszEth == nullptr || (*pszEth != '\0' && strlen(pszEth) < kDiscoverIfNameSize);
  // The null test lets this loop run zero times without --eth. One character outside letters,
  // digits, dot, underscore and hyphen makes bName false for good: "eth0" passes and "eth 0" fails
  // at the blank. The cast is needed because isalnum is undefined for negative char values.
  for (const char* p = pszEth; p != nullptr && *p != '\0'; p++)
    bName = bName && (isalnum((unsigned char)*p) || *p == '.' || *p == '_' || *p == '-');
  if (!bName) return Cli_Usage(&kSetmac, "--eth takes an interface name such as eth0");
  return static_ChangeApply(&tArgs, Camtool_SetMac);
}

int static_SetmacMain(int argc, char** argv) {
  CamHosts* pHosts = nullptr;
  int nExit = static_Setmac(argc, argv, &pHosts);
  COMMON_FREE(pHosts);
  return nExit;
}

// camtool show DEVICE: one discovery (ended once the camera has answered),
// then every setting it reports.
int static_Show(int argc, char** argv) {
  OneCamera tOne;
  int nExit = static_FindOne(&kShow, argc, argv, &tOne);
  // -1 is the good case: the camera was found and pDevice is set. Any other value is already the
  // exit status and its message is printed.
  if (nExit < 0) {
    // The last argument asks for the wide form, so the object has the same members as a line of
    // "discover --wide --json".
    if (tOne.bJson)
      Camtool_PrintDeviceJson(stdout, tOne.pDevice, true);
    else
      Camtool_PrintDevice(stdout, tOne.pDevice);
    nExit = 0;
  }
  COMMON_FREE(tOne.pList);
  return nExit;
}

// One scan serves both forms. After it the prefixes are resolved first, because both the batch and
// the single change expect a plain address and a dotted netmask. Then --from decides which of the
// two runs.
int static_Netconfig(int argc, char** argv) {
  ChangeArgs tArgs;
  static_ChangeBegin(&tArgs, &kNetconfig);
  CamChange* pChange = &tArgs.tChange;
  CliScan tScan;
  Cli_Begin(&tScan, &kNetconfig, argc, argv);
  const char* pszFrom = nullptr;
  bool bDryRun = false;
  int nKey;
  while ((nKey = static_ChangeNext(&tArgs, &tScan)) > 0) {
    const char* pszValue = Cli_Value(&tScan);
    if (nKey == kKeyIp) pChange->pszIpv4 = pszValue;
    if (nKey == kKeyNetmask) pChange->pszNetmask = pszValue;
    if (nKey == kKeyGateway) pChange->pszGateway = pszValue;
    if (nKey == kKeyPermanent) pChange->bPermanent = true;
    if (nKey == kKeyForce) pChange->bForce = true;
    if (nKey == kKeyFrom) pszFrom = pszValue;
    if (nKey == kKeyDryRun) bDryRun = true;
  }
  if (nKey == kCliExit) return tArgs.nExit;
  // pszFrom or pChange may point into these buffers after static_Prefixes, so they are declared at
  // function level and stay valid until the batch or the change has returned.
  char szAddr[INET_ADDRSTRLEN], szMask[INET_ADDRSTRLEN], szGiven[INET_ADDRSTRLEN];
  int nPrefixes =
      static_Prefixes(&kNetconfig, pszFrom != nullptr ? "--from" : "--ip",
                      pszFrom != nullptr ? &pszFrom : &pChange->pszIpv4, &pChange->pszNetmask, szAddr, szMask, szGiven);
  if (nPrefixes != 0) return nPrefixes;
  if (pszFrom != nullptr)
    return static_BatchNetConfig(pChange, tArgs.pszMacArg, pszFrom, bDryRun, tArgs.apszDevices, tArgs.nDevices);
  if (bDryRun) return Cli_Usage(&kNetconfig, "--dry-run goes with --from");
  int nExit = static_ChangeCamera(&tArgs, "name one camera, or give --from ADDRESS to address several");
  if (nExit >= 0) return nExit;
  char aText[kCamtoolErrorSize];
  if (Camtool_CheckNetArgs("--ip", pChange->pszIpv4, pChange->pszNetmask, pChange->pszGateway, true, aText,
                           sizeof(aText)) != 0)
    return Cli_Usage(&kNetconfig, "%s", aText);
  if ((pChange->pszIpv4 == nullptr) != (pChange->pszNetmask == nullptr))
    return Cli_Usage(&kNetconfig, "give --ip and --netmask together");
  // The test above makes the address stand for the netmask too, so only two texts need a look
  // here. Flags such as --permanent do not make a change by themselves.
  if (pChange->pszIpv4 == nullptr && pChange->pszGateway == nullptr)
    return Cli_Usage(&kNetconfig, "give --ip and --netmask, --gateway, or both");
  return static_ChangeApply(&tArgs, Camtool_NetConfig);
}

struct Command {
  const char* pszWord;  // as typed after "camtool"
  // Gives static_Help the command's text; the command's scan itself uses its own CliCommand and
  // not this pointer.
  const CliCommand* pCli;
  int (*pfnRun)(int argc, char** argv);  // argv[0] is the word
};

// The one table that main and static_Help search. A new command needs an entry here, its word in
// kWords and a line in kHelpMain. "help" is missing on purpose: main handles it before the search.
const Command kCommands[] = {
    {"discover", &kDiscover, static_Discover},
    {"serve", &kServe, static_Serve},
    {"show", &kShow, static_Show},
    {"setsn", &kSetsn, static_SetsnMain},
    {"setmac", &kSetmac, static_SetmacMain},
    {"netconfig", &kNetconfig, static_Netconfig},
    {"update", &kCamtoolUpdate, Camtool_UpdateMain},
    {"ui", &kCamtoolUi, Camtool_UiMain},
    {"history", &kHistory, static_History},
};

// The words after "camtool", for "did you mean".
const char* const kWords[] = {"discover",  "serve",  "show", "setsn",   "setmac",
                              "netconfig", "update", "ui",   "history", "help"};
// The nine commands and "help" make ten words. Only the counts are compared, so a word spelled
// differently in the two tables would still compile.
static_assert(sizeof(kWords) / sizeof(kWords[0]) == sizeof(kCommands) / sizeof(kCommands[0]) + 1,
              "every command is a word");

// camtool help [COMMAND]: the command's text, or the main one.
int static_Help(char** apszArgs, int nArgs) {
  if (nArgs > 1) return Cli_Usage(&kCamtool, "help takes one command, such as \"camtool help update\"");
  // "camtool help" and "camtool help help" both give the main text. For any other word this starts
  // as null and the loop below fills it in.
  const char* pszHelp = nArgs == 0 || strcmp(apszArgs[0], "help") == 0 ? kHelpMain : nullptr;
  for (const Command& t : kCommands)
    if (nArgs > 0 && strcmp(apszArgs[0], t.pszWord) == 0) pszHelp = t.pCli->pszHelp;
  // Still null only when one word was given and matched nothing, so apszArgs[0] exists here.
  if (pszHelp == nullptr)
    return Cli_UnknownWord(&kCamtool, "command", apszArgs[0], kWords, (int)(sizeof(kWords) / sizeof(kWords[0])));
  fputs(pszHelp, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is fully buffered by default when it goes to a pipe or a file. Line buffering
  // sends each finished line at once, which keeps it in step with the messages on standard error.
  // It has to be set before the first output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CliScan tScan;
  Cli_Begin(&tScan, &kCamtool, argc, argv);
  // One step is enough, because kCamtool has no options of its own; the command's options stay
  // among the operands and are scanned by the command itself.
  int nKey = Cli_Next(&tScan);
  int nArgs = 0;
  char** apszArgs = Cli_Operands(&tScan, &nArgs);
  if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
  // So "camtool --help" prints the main text, and a word that follows selects that command's text,
  // as with "camtool help".
  if (nKey == kCliHelp) return static_Help(apszArgs, nArgs);
  // No command counts as a usage mistake: the text goes to standard error and the status is 2,
  // unlike a requested help, which goes to standard output with 0.
  if (nArgs == 0) {
    fputs(kHelpMain, stderr);
    return kCamtoolExitUsage;
  }
  if (strcmp(apszArgs[0], "help") == 0) return static_Help(apszArgs + 1, nArgs - 1);
  // The command receives the operands from its own word on, so its argv[0] is that word: "camtool
  // show X --json" reaches static_Show with three arguments, the first being "show".
  for (const Command& t : kCommands)
    if (strcmp(apszArgs[0], t.pszWord) == 0) return t.pfnRun(nArgs, apszArgs);
  return Cli_UnknownWord(&kCamtool, "command", apszArgs[0], kWords, (int)(sizeof(kWords) / sizeof(kWords[0])));
}
