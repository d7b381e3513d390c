#pragma once
#include <string>
#include <vector>

// The D-Bus session bus of the native window. A desktop session always has one; without it (a bare
// X server, a remote or container session) GLib, GTK and WebKitGTK start one through dbus-launch
// on first use and wait for it, which can hold back the window's first paint for many seconds.
namespace tarvio {

// The address that makes every bus user fail at once instead of starting a bus.
inline constexpr const char* kDisabledSessionBus = "disabled:";

// When the process has no session bus (DBUS_SESSION_BUS_ADDRESS unset or empty, and no user bus
// socket at $XDG_RUNTIME_DIR/bus), sets the address to kDisabledSessionBus for this process and the
// web view's processes, as a desktop without a bus would have it. Changes the environment: call it
// before any thread starts. True when it did.
bool disableSessionBusAutostart();

// Variables that a program started for the user (a browser, the file manager) must not inherit
// from us: the disabled bus address when this process set it, so that such a program finds or
// starts a bus as it would when started from the desktop.
std::vector<std::string> desktopChildUnsetEnv();

}  // namespace tarvio
