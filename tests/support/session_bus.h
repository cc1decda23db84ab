// The session bus as the desktop sessions of the tests speak to it: a
// private connection, a call with its error as text, a name's owner.
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/glib_handles.h"

namespace zl::test {

GObjectPtr<GDBusConnection> open_bus(const std::string& address, std::string* why);
// A method call; none and the error in `why` when it fails. `fds`, when
// given, goes with the call.
GVariantPtr call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                 const char* method, GVariant* args, std::string* why, int timeout_ms = 10000,
                 GUnixFDList* fds = nullptr);
bool name_has_owner(GDBusConnection* bus, const char* name);

}  // namespace zl::test
