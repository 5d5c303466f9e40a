/*
 * The footprint benchmark's client on pupnp (libupnp and libixml): reads the
 * description of one media server, and then either stays idle for a while
 * or walks one container in pages, reading every page's DIDL-Lite into a
 * document and counting its items, as an application would.
 *
 *   pupnp_browse IFACE URL idle SECONDS
 *   pupnp_browse IFACE URL walk CONTAINER PAGE
 *
 * pupnp 1.8 starts only on an interface other than loopback (IFACE), and
 * does not search on loopback, where the benchmark's server runs: the server
 * is known by its description URL. Prints one line with what it found or
 * read; exits nonzero on a failure. Every wait is bounded (the stack's own
 * timeouts).
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <upnp/ixml.h>
#include <upnp/upnp.h>
#include <upnp/upnptools.h>

static const char kDirectoryType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

static const char *location;

static int OnEvent(Upnp_EventType type, const void *event, void *cookie) {
    (void)type, (void)event, (void)cookie;
    return 0;
}

/* The text of the first element called name below node, or NULL. */
static const char *TextOf(IXML_Node *node, const char *name) {
    IXML_NodeList *list = ixmlElement_getElementsByTagName((IXML_Element *)node, name);
    const char *text = NULL;
    if (list != NULL) {
        IXML_Node *child = ixmlNode_getFirstChild(ixmlNodeList_item(list, 0));
        if (child != NULL) text = ixmlNode_getNodeValue(child);
        ixmlNodeList_free(list);
    }
    return text;
}

/* The absolute control URL of the server's ContentDirectory, or 0. */
static int ControlUrl(char *out, size_t size) {
    IXML_Document *desc = NULL;
    char *text = NULL;
    char content_type[LINE_SIZE];
    int status = UpnpDownloadUrlItem(location, &text, content_type);
    if (status != UPNP_E_SUCCESS) {
        fprintf(stderr, "pupnp_browse: %s: %s\n", location, UpnpGetErrorMessage(status));
        return 0;
    }
    status = ixmlParseBufferEx(text, &desc);
    free(text);
    if (status != IXML_SUCCESS) {
        fprintf(stderr, "pupnp_browse: %s: not XML (%d)\n", location, status);
        return 0;
    }
    int ok = 0;
    IXML_NodeList *services = ixmlDocument_getElementsByTagName(desc, "service");
    for (unsigned long i = 0; services != NULL && i < ixmlNodeList_length(services); ++i) {
        IXML_Node *service = ixmlNodeList_item(services, i);
        const char *type = TextOf(service, "serviceType");
        const char *control = TextOf(service, "controlURL");
        if (type == NULL || control == NULL || strstr(type, "ContentDirectory") == NULL) continue;
        char *absolute = NULL;
        if (UpnpResolveURL2(location, control, &absolute) == UPNP_E_SUCCESS) {
            snprintf(out, size, "%s", absolute);
            free(absolute);
            ok = 1;
        }
        break;
    }
    if (services != NULL) ixmlNodeList_free(services);
    ixmlDocument_free(desc);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 5 || (strcmp(argv[3], "idle") != 0 && (strcmp(argv[3], "walk") != 0 || argc < 6))) {
        fprintf(stderr, "usage: pupnp_browse IFACE URL idle SECONDS | walk CONTAINER PAGE\n");
        return 2;
    }
    const char *iface = argv[1];
    location = argv[2];
    argv += 2; /* argv[1] is the mode now */
    int init = UpnpInit2(iface, 0);
    if (init != UPNP_E_SUCCESS) {
        fprintf(stderr, "pupnp_browse: UpnpInit2 on %s failed: %s\n", iface,
                UpnpGetErrorMessage(init));
        return 1;
    }
    /* pupnp refuses answers over 16 kB unless told otherwise; a page of 200
     * tracks is about 150 kB. */
    UpnpSetMaxContentLength(4 * 1024 * 1024);
    UpnpClient_Handle client;
    UpnpRegisterClient(OnEvent, NULL, &client);
    char control[1024];
    if (!ControlUrl(control, sizeof control)) {
        fprintf(stderr, "pupnp_browse: no description at %s\n", location);
        UpnpFinish();
        return 1;
    }

    int rc = 0;
    if (strcmp(argv[1], "idle") == 0) {
        sleep((unsigned)atoi(argv[2]));
        printf("pupnp: idle with %s\n", location);
    } else {
        const int page = atoi(argv[3]);
        long start = 0, items = 0, total = -1;
        while (total < 0 || start < total) {
            char first[24], count[24];
            snprintf(first, sizeof first, "%ld", start);
            snprintf(count, sizeof count, "%d", page);
            IXML_Document *action =
                UpnpMakeAction("Browse", kDirectoryType, 6, "ObjectID", argv[2], "BrowseFlag",
                               "BrowseDirectChildren", "Filter", "*", "StartingIndex", first,
                               "RequestedCount", count, "SortCriteria", "");
            IXML_Document *answer = NULL;
            int status = UpnpSendAction(client, control, kDirectoryType, NULL, action, &answer);
            ixmlDocument_free(action);
            if (status != UPNP_E_SUCCESS || answer == NULL) {
                fprintf(stderr, "pupnp_browse: Browse failed (%d)\n", status);
                rc = 1;
                break;
            }
            const char *result = TextOf((IXML_Node *)answer, "Result");
            const char *returned = TextOf((IXML_Node *)answer, "NumberReturned");
            const char *matches = TextOf((IXML_Node *)answer, "TotalMatches");
            long n = returned != NULL ? atol(returned) : 0;
            total = matches != NULL ? atol(matches) : 0;
            IXML_Document *didl = result != NULL ? ixmlParseBuffer(result) : NULL;
            if (didl != NULL) {
                IXML_NodeList *list = ixmlDocument_getElementsByTagName(didl, "item");
                if (list != NULL) {
                    items += (long)ixmlNodeList_length(list);
                    ixmlNodeList_free(list);
                }
                ixmlDocument_free(didl);
            }
            ixmlDocument_free(answer);
            if (n <= 0) break;
            start += n;
        }
        printf("pupnp: walked %ld items of %ld\n", items, total);
        if (items != total) rc = 1;
    }
    UpnpUnRegisterClient(client);
    UpnpFinish();
    return rc;
}
