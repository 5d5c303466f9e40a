/*
 * The discovery benchmark's client on GUPnP 1.6: the time from the start of
 * a control point for media servers to device-proxy-available for the
 * server, and then one Browse of its root through the proxy's
 * ContentDirectory. Without IFACE the control point is started as GUPnP's
 * applications start one, through a context manager, which makes a context
 * on each interface it takes; with IFACEs, on a context made for each.
 *
 *   gupnp_discover UDN [IFACE...]
 *
 * Prints "gupnp MS LOCATION browse STATUS"; exits nonzero when the server
 * was not announced or the Browse failed. Every wait is bounded (10 s for
 * the server, libsoup's own for the action).
 */
#include <stdio.h>
#include <string.h>

#include <libgupnp/gupnp.h>

#define MAX_CONTEXTS 8

static GMainLoop *loop;
static const char *wanted;
static GUPnPDeviceProxy *server;
static gint64 found_at;

static void OnDevice(GUPnPControlPoint *cp, GUPnPDeviceProxy *proxy, gpointer data) {
    (void)cp, (void)data;
    if (server != NULL || strcmp(gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(proxy)), wanted) != 0)
        return;
    found_at = g_get_monotonic_time();
    server = g_object_ref(proxy);
    g_main_loop_quit(loop);
}

static void Follow(GUPnPContext *context, GUPnPControlPoint *cp) {
    (void)context;
    g_signal_connect(cp, "device-proxy-available", G_CALLBACK(OnDevice), NULL);
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp), TRUE);
}

static void OnContext(GUPnPContextManager *manager, GUPnPContext *context, gpointer data) {
    (void)data;
    GUPnPControlPoint *cp =
        gupnp_control_point_new(context, "urn:schemas-upnp-org:device:MediaServer:1");
    Follow(context, cp);
    /* The manager keeps the control point while its context lives. */
    gupnp_context_manager_manage_control_point(manager, cp);
    g_object_unref(cp);
}

static gboolean OnTimeout(gpointer data) {
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

/* One Browse of the root's first child through the server's ContentDirectory. */
static int BrowseRoot(void) {
    GUPnPServiceInfo *directory = gupnp_device_info_get_service(
        GUPNP_DEVICE_INFO(server), "urn:schemas-upnp-org:service:ContentDirectory");
    if (directory == NULL) return 0;
    GError *error = NULL;
    GUPnPServiceProxyAction *action = gupnp_service_proxy_action_new(
        "Browse", "ObjectID", G_TYPE_STRING, "0", "BrowseFlag", G_TYPE_STRING,
        "BrowseDirectChildren", "Filter", G_TYPE_STRING, "*", "StartingIndex", G_TYPE_UINT, 0,
        "RequestedCount", G_TYPE_UINT, 1, "SortCriteria", G_TYPE_STRING, "", NULL);
    guint returned = 0;
    int ok = gupnp_service_proxy_call_action(GUPNP_SERVICE_PROXY(directory), action, NULL,
                                             &error) != NULL &&
             gupnp_service_proxy_action_get_result(action, &error, "NumberReturned", G_TYPE_UINT,
                                                   &returned, NULL);
    g_clear_error(&error);
    gupnp_service_proxy_action_unref(action);
    g_object_unref(directory);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc - 2 > MAX_CONTEXTS) {
        fprintf(stderr, "usage: gupnp_discover UDN [IFACE...]\n");
        return 2;
    }
    wanted = argv[1];
    loop = g_main_loop_new(NULL, FALSE);
    GUPnPContext *contexts[MAX_CONTEXTS];
    GUPnPControlPoint *cps[MAX_CONTEXTS];
    int n = argc - 2;
    GUPnPContextManager *manager = NULL;
    gint64 start = g_get_monotonic_time();
    if (n == 0) {
        manager = gupnp_context_manager_create_full(GSSDP_UDA_VERSION_1_0, G_SOCKET_FAMILY_IPV4, 0);
        g_signal_connect(manager, "context-available", G_CALLBACK(OnContext), NULL);
    }
    for (int i = 0; i < n; ++i) {
        GError *error = NULL;
        contexts[i] = gupnp_context_new_full(argv[i + 2], NULL, 0, GSSDP_UDA_VERSION_1_0, &error);
        if (contexts[i] == NULL) {
            fprintf(stderr, "gupnp_discover: no context on %s: %s\n", argv[i + 2], error->message);
            return 1;
        }
        cps[i] = gupnp_control_point_new(contexts[i], "urn:schemas-upnp-org:device:MediaServer:1");
        Follow(contexts[i], cps[i]);
    }
    guint timer = g_timeout_add_seconds(10, OnTimeout, NULL);
    g_main_loop_run(loop);
    if (server == NULL) {
        fprintf(stderr, "gupnp_discover: %s not announced within 10 s\n", wanted);
        return 1;
    }
    g_source_remove(timer);
    int ok = BrowseRoot();
    printf("gupnp %.2f %s browse %s\n", (double)(found_at - start) / 1e3,
           gupnp_device_info_get_location(GUPNP_DEVICE_INFO(server)), ok ? "ok" : "FAILED");
    g_object_unref(server);
    for (int i = 0; i < n; ++i) {
        g_object_unref(cps[i]);
        g_object_unref(contexts[i]);
    }
    if (manager != NULL) g_object_unref(manager);
    g_main_loop_unref(loop);
    return ok ? 0 : 1;
}
