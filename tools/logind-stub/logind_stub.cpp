/* A stand-in for systemd-logind on a test's private bus: owns
 * org.freedesktop.login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names and
 * answers org.freedesktop.login1.Manager.Reboot(b interactive). Every call is
 * appended to the record file as "Reboot interactive=<true|false>"; with
 * --refuse it is answered with org.freedesktop.DBus.Error.AccessDenied, as
 * logind answers when polkit says no. "ready" is the record's first line once
 * the name is owned. Ends on SIGTERM or when the bus goes away.
 *
 *   logind-stub --record FILE [--refuse] */
#include <gio/gio.h>
#include <glib-unix.h>

#include <stdio.h>
#include <string.h>
#include <string>

namespace {

const char introspection[] =
	"<node>"
	"  <interface name='org.freedesktop.login1.Manager'>"
	"    <method name='Reboot'><arg type='b' name='interactive' direction='in'/></method>"
	"  </interface>"
	"</node>";

std::string record_path;
bool refuse = false;
GMainLoop *loop;

void record(const std::string &line)
{
	FILE *f = fopen(record_path.c_str(), "a");
	if (!f)
		return;
	fprintf(f, "%s\n", line.c_str());
	fclose(f);
}

void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
	     const gchar *method, GVariant *params, GDBusMethodInvocation *call, gpointer)
{
	if (strcmp(method, "Reboot") != 0) {
		g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
							   "no such method");
		return;
	}
	gboolean interactive = FALSE;
	g_variant_get(params, "(b)", &interactive);
	record(std::string("Reboot interactive=") + (interactive ? "true" : "false"));
	if (refuse)
		g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
							   "Interactive authentication required.");
	else
		g_dbus_method_invocation_return_value(call, nullptr);
}

void on_name(GDBusConnection *, const gchar *, gpointer)
{
	record("ready");
}

void on_name_lost(GDBusConnection *, const gchar *name, gpointer)
{
	fprintf(stderr, "logind-stub: %s could not be owned or was lost\n", name);
	g_main_loop_quit(loop);
}

gboolean on_term(gpointer)
{
	g_main_loop_quit(loop);
	return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--record") == 0 && i + 1 < argc)
			record_path = argv[++i];
		else if (strcmp(argv[i], "--refuse") == 0)
			refuse = true;
	}
	if (record_path.empty()) {
		fprintf(stderr, "usage: logind-stub --record FILE [--refuse]\n");
		return 2;
	}
	GError *err = nullptr;
	GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
	if (!bus) {
		fprintf(stderr, "logind-stub: no bus: %s\n", err->message);
		return 1;
	}
	GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, nullptr);
	GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
	if (!g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0],
					       &vtable, nullptr, nullptr, &err)) {
		fprintf(stderr, "logind-stub: %s\n", err->message);
		return 1;
	}
	loop = g_main_loop_new(nullptr, FALSE);
	guint owner = g_bus_own_name_on_connection(bus, "org.freedesktop.login1",
						   G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name,
						   on_name_lost, nullptr, nullptr);
	g_unix_signal_add(SIGTERM, on_term, nullptr);
	/* The shared connection ends this program when the bus goes away. */
	g_main_loop_run(loop);
	g_bus_unown_name(owner);
	g_dbus_node_info_unref(node);
	g_object_unref(bus);
	g_main_loop_unref(loop);
	return 0;
}
