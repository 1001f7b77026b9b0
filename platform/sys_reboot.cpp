/* The reboot: systemd-logind's Reboot method on the system bus. The
 * connection is this call's own (not GIO's shared bus connection, which ends
 * the process when the bus goes away) and is closed again afterwards. */
#include "sys.h"

#include <gio/gio.h>

namespace {

const char *const logind_name = "org.freedesktop.login1";
const char *const logind_path = "/org/freedesktop/login1";
const char *const logind_manager = "org.freedesktop.login1.Manager";

/* logind answers at once; polkit does not ask anyone (not interactive). */
const int reboot_timeout_ms = 25000;

std::string take_message(GError *err)
{
	std::string text = err ? err->message : "unknown error";
	g_clear_error(&err);
	return text;
}

} // namespace

namespace plat {

bool sys_reboot(std::string *error)
{
	GError *err = nullptr;
	gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
	if (!address) {
		*error = "no system bus: " + take_message(err);
		return false;
	}
	GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
		address,
		(GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
				       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		nullptr, nullptr, &err);
	g_free(address);
	if (!bus) {
		*error = "cannot reach the system bus: " + take_message(err);
		return false;
	}
	GVariant *reply = g_dbus_connection_call_sync(
		bus, logind_name, logind_path, logind_manager, "Reboot", g_variant_new("(b)", FALSE),
		nullptr, G_DBUS_CALL_FLAGS_NONE, reboot_timeout_ms, nullptr, &err);
	bool ok = reply != nullptr;
	if (reply)
		g_variant_unref(reply);
	else
		*error = take_message(err);
	g_dbus_connection_close_sync(bus, nullptr, nullptr);
	g_object_unref(bus);
	return ok;
}

} // namespace plat
