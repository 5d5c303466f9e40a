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
 * is known by its description URL. For the discovery benchmark it searches
 * on IFACE instead, tells how long the first media server took to answer
 * (UpnpSearchAsync to the search result) and at which location, and browses
 * its root there once:
 *
 *   pupnp_browse IFACE discover
 *
 * Prints one line with what it found or read; exits nonzero on a failure.
 * Every wait is bounded (10 s for the search, the stack's own timeouts).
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

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t answered = PTHREAD_COND_INITIALIZER;
static char found[512];
static struct timespec found_at;

/* Keeps the location of the first search result. */
static int OnEvent(Upnp_EventType type, const void *event, void *cookie) {
    (void)cookie;
    if (type != UPNP_DISCOVERY_SEARCH_RESULT) return 0;
    pthread_mutex_lock(&lock);
    if (found[0] == '\0') {
        clock_gettime(CLOCK_MONOTONIC, &found_at);
        snprintf(found, sizeof found, "%s",
                 UpnpDiscovery_get_Location_cstr((const UpnpDiscovery *)event));
        pthread_cond_signal(&answered);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Searches for media servers; the milliseconds until the first answered,
 * whose location is then `location`, or -1 when none did within 10 s. */
static double Search(UpnpClient_Handle client) {
    struct timespec start, deadline;
    clock_gettime(CLOCK_MONOTONIC, &start);
    UpnpSearchAsync(client, 1, "urn:schemas-upnp-org:device:MediaServer:1", NULL);
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&lock);
    while (found[0] == '\0' && pthread_cond_timedwait(&answered, &lock, &deadline) == 0) {
    }
    double ms = found[0] == '\0' ? -1
                                 : (double)(found_at.tv_sec - start.tv_sec) * 1e3 +
                                       (double)(found_at.tv_nsec - start.tv_nsec) / 1e6;
    pthread_mutex_unlock(&lock);
    location = found;
    return ms;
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

/* One Browse of container's children from start at control: the answer
 * (the caller's to free), or NULL when it failed. */
static IXML_Document *BrowsePage(UpnpClient_Handle client, const char *control,
                                 const char *container, long start, int page) {
    char first[24], count[24];
    snprintf(first, sizeof first, "%ld", start);
    snprintf(count, sizeof count, "%d", page);
    IXML_Document *action = UpnpMakeAction(
        "Browse", kDirectoryType, 6, "ObjectID", container, "BrowseFlag", "BrowseDirectChildren",
        "Filter", "*", "StartingIndex", first, "RequestedCount", count, "SortCriteria", "");
    IXML_Document *answer = NULL;
    int status = UpnpSendAction(client, control, kDirectoryType, NULL, action, &answer);
    ixmlDocument_free(action);
    if (status == UPNP_E_SUCCESS && answer != NULL) return answer;
    fprintf(stderr, "pupnp_browse: Browse failed (%d)\n", status);
    if (answer != NULL) ixmlDocument_free(answer);
    return NULL;
}

int main(int argc, char **argv) {
    int discover = argc == 3 && strcmp(argv[2], "discover") == 0;
    if (!discover && (argc < 5 || (strcmp(argv[3], "idle") != 0 &&
                                   (strcmp(argv[3], "walk") != 0 || argc < 6)))) {
        fprintf(stderr,
                "usage: pupnp_browse IFACE URL idle SECONDS | IFACE URL walk CONTAINER PAGE | "
                "IFACE discover\n");
        return 2;
    }
    const char *iface = argv[1];
    if (!discover) {
        location = argv[2];
        argv += 2; /* argv[1] is the mode now */
    }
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
    double found_ms = discover ? Search(client) : 0;
    char control[1024];
    if (found_ms < 0 || !ControlUrl(control, sizeof control)) {
        fprintf(stderr, "pupnp_browse: no description at %s\n",
                found_ms < 0 ? "(no media server answered within 10 s)" : location);
        UpnpFinish();
        return 1;
    }

    int rc = 0;
    if (discover) {
        /* The Browse shows that the location it was found at answers. */
        IXML_Document *answer = BrowsePage(client, control, "0", 0, 1);
        rc = answer == NULL;
        if (answer != NULL) ixmlDocument_free(answer);
        printf("pupnp: found in %.2f ms at %s, browse %s\n", found_ms, location,
               rc == 0 ? "ok" : "FAILED");
    } else if (strcmp(argv[1], "idle") == 0) {
        sleep((unsigned)atoi(argv[2]));
        printf("pupnp: idle with %s\n", location);
    } else {
        const int page = atoi(argv[3]);
        long start = 0, items = 0, total = -1;
        while (total < 0 || start < total) {
            IXML_Document *answer = BrowsePage(client, control, argv[2], start, page);
            if (answer == NULL) {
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
