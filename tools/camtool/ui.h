// camtool ui: a web page on this machine for the installer's work. The page
// (built into the binary) lists the cameras that discovery finds, refreshed
// live, and runs the commands' own functions on the cameras selected there:
// batch addressing (plan, then apply), customer serial numbers, MAC
// addresses, and an update with a package chosen in the browser.
#pragma once

#include "tools/cli/cli.h"

// How often the camera list is refreshed, and how long one discovery waits.
constexpr int kUiRefreshMs = 2000;
constexpr int kUiDiscoverMs = 1500;
// A camera missing from this many refreshes in a row is marked gone (one
// lost reply on a busy LAN is no reason to).
constexpr int kUiGoneAfterMisses = 2;
// How long a camera that appeared is marked new.
constexpr int kUiNewMarkMs = 30000;
// Addresses of the host list that did not answer, listed on the page (all
// of them are counted).
constexpr int kUiMaxMisses = 32;
// Live updates: a comment line this often keeps the stream's connection open.
constexpr int kUiEventPingMs = 15000;

extern const CliCommand kCamtoolUi;

// "camtool ui ...", argv[0] being "ui". 0 after Ctrl-C or SIGTERM, 1 when
// the server cannot start, 2 for a mistake on the command line.
int Camtool_UiMain(int argc, char** argv);
