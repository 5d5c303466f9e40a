/*
 * The footprint benchmark's client on GUPnP 1.6 and GUPnP-AV: finds the
 * first ContentDirectory by SSDP on loopback, and then either stays idle for
 * a while or walks one container in pages, reading every page's DIDL-Lite
 * with GUPnP-AV's parser and counting its items, as an application would.
 *
 *   gupnp_browse idle SECONDS
 *   gupnp_browse walk CONTAINER PAGE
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

static void OnProxy(GUPnPControlPoint *cp, GUPnPServiceProxy *proxy, gpointer data) {
    (void)cp, (void)data;
    if (directory == NULL) {
        directory = g_object_ref(proxy);
        g_main_loop_quit(loop);
    }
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

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[1], "idle") != 0 && (strcmp(argv[1], "walk") != 0 || argc < 4))) {
        fprintf(stderr, "usage: gupnp_browse idle SECONDS | walk CONTAINER PAGE\n");
        return 2;
    }
    GError *error = NULL;
    GUPnPContext *context = gupnp_context_new_full("lo", NULL, 0, GSSDP_UDA_VERSION_1_0, &error);
    if (context == NULL) {
        fprintf(stderr, "gupnp_browse: no context on lo: %s\n", error->message);
        return 1;
    }
    GUPnPControlPoint *cp =
        gupnp_control_point_new(context, "urn:schemas-upnp-org:service:ContentDirectory:1");
    g_signal_connect(cp, "service-proxy-available", G_CALLBACK(OnProxy), NULL);
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(cp), TRUE);
    loop = g_main_loop_new(NULL, FALSE);
    guint timer = g_timeout_add_seconds(10, OnTimeout, NULL);
    g_main_loop_run(loop);
    if (directory == NULL) {
        fprintf(stderr, "gupnp_browse: no media server within 10 s\n");
        return 1;
    }
    g_source_remove(timer);

    int rc = 0;
    if (strcmp(argv[1], "idle") == 0) {
        g_timeout_add_seconds((guint)atoi(argv[2]), OnTimeout, NULL);
        g_main_loop_run(loop);
        printf("gupnp: idle with %s\n",
               gupnp_service_info_get_location(GUPNP_SERVICE_INFO(directory)));
    } else {
        const guint page = (guint)atoi(argv[3]);
        guint start = 0, total = 0;
        long items = 0;
        gboolean first = TRUE;
        while (first || start < total) {
            first = FALSE;
            GUPnPServiceProxyAction *action = gupnp_service_proxy_action_new(
                "Browse", "ObjectID", G_TYPE_STRING, argv[2], "BrowseFlag", G_TYPE_STRING,
                "BrowseDirectChildren", "Filter", G_TYPE_STRING, "*", "StartingIndex", G_TYPE_UINT,
                start, "RequestedCount", G_TYPE_UINT, page, "SortCriteria", G_TYPE_STRING, "",
                NULL);
            char *didl = NULL;
            guint returned = 0;
            if (gupnp_service_proxy_call_action(directory, action, NULL, &error) == NULL ||
                !gupnp_service_proxy_action_get_result(
                    action, &error, "Result", G_TYPE_STRING, &didl, "NumberReturned", G_TYPE_UINT,
                    &returned, "TotalMatches", G_TYPE_UINT, &total, NULL)) {
                fprintf(stderr, "gupnp_browse: Browse failed: %s\n",
                        error != NULL ? error->message : "?");
                gupnp_service_proxy_action_unref(action);
                rc = 1;
                break;
            }
            gupnp_service_proxy_action_unref(action);
            GUPnPDIDLLiteParser *parser = gupnp_didl_lite_parser_new();
            g_signal_connect(parser, "item-available", G_CALLBACK(OnItem), &items);
            if (didl != NULL && !gupnp_didl_lite_parser_parse_didl(parser, didl, &error)) {
                g_clear_error(&error);
            }
            g_object_unref(parser);
            g_free(didl);
            if (returned == 0) break;
            start += returned;
        }
        printf("gupnp: walked %ld items of %u\n", items, total);
        if (items != (long)total) rc = 1;
    }
    g_object_unref(directory);
    g_object_unref(cp);
    g_object_unref(context);
    g_main_loop_unref(loop);
    return rc;
}
