/*
 * The footprint benchmark's client on GUPnP 1.6 and GUPnP-AV: finds the
 * first ContentDirectory by SSDP on loopback, and then either stays idle for
 * a while or walks one container in pages, reading every page's DIDL-Lite
 * with GUPnP-AV's parser and counting its items, as an application would.
 * For the discovery benchmark it starts a control point for media servers as
 * GUPnP's applications do, through a context manager (a context on each
 * interface), or on a context for each IFACE named, tells how long the first
 * one took to be found (the start to device-proxy-available) and at which
 * location, and browses its root once.
 *
 *   gupnp_browse idle SECONDS
 *   gupnp_browse walk CONTAINER PAGE
 *   gupnp_browse discover [IFACE...]
 *
 * Prints one line with what it found or read; exits nonzero on a failure.
 * Every wait is bounded (10 s for the server, libsoup's own for actions).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libgupnp-av/gupnp-av.h>
#include <libgupnp/gupnp.h>

static GMainLoop *loop;
static GUPnPServiceProxy *directory;
static char *location;
static gint64 found_at;

static void OnProxy(GUPnPControlPoint *cp, GUPnPServiceProxy *proxy, gpointer data) {
    (void)cp, (void)data;
    if (directory == NULL) {
        directory = g_object_ref(proxy);
        g_main_loop_quit(loop);
    }
}

static void OnDevice(GUPnPControlPoint *cp, GUPnPDeviceProxy *proxy, gpointer data) {
    (void)cp, (void)data;
    if (found_at != 0) return;
    found_at = g_get_monotonic_time();
    location = g_strdup(gupnp_device_info_get_location(GUPNP_DEVICE_INFO(proxy)));
    directory = GUPNP_SERVICE_PROXY(gupnp_device_info_get_service(
        GUPNP_DEVICE_INFO(proxy), "urn:schemas-upnp-org:service:ContentDirectory"));
    g_main_loop_quit(loop);
}

/* A control point for media servers on context, searching. */
static GUPnPControlPoint *FollowServers(GUPnPContext *context) {
    GUPnPControlPoint *cp =
        gupnp_control_point_new(context, "urn:schemas-upnp-org:device:MediaServer:1");
    g_signal_connect(cp, "device-proxy-available", G_CALLBACK(OnDevice), NULL);
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp), TRUE);
    return cp;
}

static void OnContext(GUPnPContextManager *manager, GUPnPContext *context, gpointer data) {
    (void)data;
    GUPnPControlPoint *cp = FollowServers(context);
    /* The manager keeps the control point while its context lives. */
    gupnp_context_manager_manage_control_point(manager, cp);
    g_object_unref(cp);
}

static gboolean OnTimeout(gpointer data) {
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static void OnItem(GUPnPDIDLLiteParser *parser, GUPnPDIDLLiteItem *item, gpointer data) {
    (void)parser, (void)item;
    ++*(long *)data;
}

/* One Browse of container's children from start; 1 when it was answered,
 * with the page's DIDL-Lite (the caller's to free) and its counts. */
static int BrowsePage(const char *container, guint start, guint page, char **didl, guint *returned,
                      guint *total) {
    GError *error = NULL;
    GUPnPServiceProxyAction *action = gupnp_service_proxy_action_new(
        "Browse", "ObjectID", G_TYPE_STRING, container, "BrowseFlag", G_TYPE_STRING,
        "BrowseDirectChildren", "Filter", G_TYPE_STRING, "*", "StartingIndex", G_TYPE_UINT, start,
        "RequestedCount", G_TYPE_UINT, page, "SortCriteria", G_TYPE_STRING, "", NULL);
    int ok = gupnp_service_proxy_call_action(directory, action, NULL, &error) != NULL &&
             gupnp_service_proxy_action_get_result(action, &error, "Result", G_TYPE_STRING, didl,
                                                   "NumberReturned", G_TYPE_UINT, returned,
                                                   "TotalMatches", G_TYPE_UINT, total, NULL);
    if (!ok)
        fprintf(stderr, "gupnp_browse: Browse failed: %s\n", error != NULL ? error->message : "?");
    g_clear_error(&error);
    gupnp_service_proxy_action_unref(action);
    return ok;
}

int main(int argc, char **argv) {
    int discover = argc >= 2 && strcmp(argv[1], "discover") == 0;
    if (!discover && (argc < 3 || (strcmp(argv[1], "idle") != 0 &&
                                   (strcmp(argv[1], "walk") != 0 || argc < 4)))) {
        fprintf(stderr,
                "usage: gupnp_browse idle SECONDS | walk CONTAINER PAGE | discover [IFACE...]\n");
        return 2;
    }
    GError *error = NULL;
    GUPnPContextManager *manager = NULL;
    /* The contexts and control points made here, one per interface named. */
    enum { kMaxContexts = 8 };
    GUPnPContext *contexts[kMaxContexts];
    GUPnPControlPoint *cps[kMaxContexts];
    const int named = discover ? argc - 2 : 1;
    if (named > kMaxContexts) {
        fprintf(stderr, "gupnp_browse: at most %d interfaces\n", kMaxContexts);
        return 2;
    }
    loop = g_main_loop_new(NULL, FALSE);
    const gint64 start = g_get_monotonic_time();
    if (discover && named == 0) {
        manager = gupnp_context_manager_create_full(GSSDP_UDA_VERSION_1_0, G_SOCKET_FAMILY_IPV4, 0);
        g_signal_connect(manager, "context-available", G_CALLBACK(OnContext), NULL);
    }
    for (int i = 0; i < named; ++i) {
        const char *iface = discover ? argv[i + 2] : "lo";
        contexts[i] = gupnp_context_new_full(iface, NULL, 0, GSSDP_UDA_VERSION_1_0, &error);
        if (contexts[i] == NULL) {
            fprintf(stderr, "gupnp_browse: no context on %s: %s\n", iface, error->message);
            return 1;
        }
        if (discover) {
            cps[i] = FollowServers(contexts[i]);
            continue;
        }
        cps[i] =
            gupnp_control_point_new(contexts[i], "urn:schemas-upnp-org:service:ContentDirectory:1");
        g_signal_connect(cps[i], "service-proxy-available", G_CALLBACK(OnProxy), NULL);
        gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cps[i]), TRUE);
    }
    guint timer = g_timeout_add_seconds(10, OnTimeout, NULL);
    g_main_loop_run(loop);
    if (directory == NULL) {
        fprintf(stderr, "gupnp_browse: no media server within 10 s\n");
        return 1;
    }
    g_source_remove(timer);

    int rc = 0;
    if (discover) {
        /* The Browse shows that the location it was found at answers. */
        char *didl = NULL;
        guint returned = 0, total = 0;
        rc = !BrowsePage("0", 0, 1, &didl, &returned, &total);
        g_free(didl);
        printf("gupnp: found in %.2f ms at %s, browse %s\n", (double)(found_at - start) / 1e3,
               location, rc == 0 ? "ok" : "FAILED");
    } else if (strcmp(argv[1], "idle") == 0) {
        g_timeout_add_seconds((guint)atoi(argv[2]), OnTimeout, NULL);
        g_main_loop_run(loop);
        printf("gupnp: idle with %s\n",
               gupnp_service_info_get_location(GUPNP_SERVICE_INFO(directory)));
    } else {
        const guint page = (guint)atoi(argv[3]);
        guint at = 0, total = 0;
        long items = 0;
        gboolean first = TRUE;
        while (first || at < total) {
            first = FALSE;
            char *didl = NULL;
            guint returned = 0;
            if (!BrowsePage(argv[2], at, page, &didl, &returned, &total)) {
                rc = 1;
                break;
            }
            GUPnPDIDLLiteParser *parser = gupnp_didl_lite_parser_new();
            g_signal_connect(parser, "item-available", G_CALLBACK(OnItem), &items);
            if (didl != NULL && !gupnp_didl_lite_parser_parse_didl(parser, didl, &error)) {
                g_clear_error(&error);
            }
            g_object_unref(parser);
            g_free(didl);
            if (returned == 0) break;
            at += returned;
        }
        printf("gupnp: walked %ld items of %u\n", items, total);
        if (items != (long)total) rc = 1;
    }
    g_object_unref(directory);
    for (int i = 0; i < named; ++i) {
        g_object_unref(cps[i]);
        g_object_unref(contexts[i]);
    }
    if (manager != NULL) g_object_unref(manager);
    g_free(location);
    g_main_loop_unref(loop);
    return rc;
}
