/*
 * The discovery benchmark's client on pupnp: the time from UpnpSearchAsync
 * for media servers to the search result that names the server. pupnp 1.8
 * starts only on an interface other than loopback (IFACE), and searches
 * there alone.
 *
 *   pupnp_discover UDN IFACE
 *
 * Prints "pupnp MS LOCATION"; exits nonzero when the server did not answer
 * within 10 s.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <upnp/upnp.h>
#include <upnp/upnptools.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static const char *wanted;
static struct timespec found_at;
static char location[512];
static int found;

static int OnEvent(Upnp_EventType type, const void *event, void *cookie) {
    (void)cookie;
    if (type != UPNP_DISCOVERY_SEARCH_RESULT) return 0;
    const UpnpDiscovery *d = (const UpnpDiscovery *)event;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&lock);
    if (!found && strcmp(UpnpDiscovery_get_DeviceID_cstr(d), wanted) == 0) {
        found = 1;
        found_at = now;
        snprintf(location, sizeof location, "%s", UpnpDiscovery_get_Location_cstr(d));
        pthread_cond_signal(&changed);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pupnp_discover UDN IFACE\n");
        return 2;
    }
    wanted = argv[1];
    int init = UpnpInit2(argv[2], 0);
    if (init != UPNP_E_SUCCESS) {
        fprintf(stderr, "pupnp_discover: UpnpInit2 on %s failed: %s\n", argv[2],
                UpnpGetErrorMessage(init));
        return 1;
    }
    UpnpClient_Handle client;
    UpnpRegisterClient(OnEvent, NULL, &client);
    struct timespec start, deadline;
    clock_gettime(CLOCK_MONOTONIC, &start);
    UpnpSearchAsync(client, 1, "urn:schemas-upnp-org:device:MediaServer:1", NULL);
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&lock);
    while (!found && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    int ok = found;
    pthread_mutex_unlock(&lock);
    if (ok)
        printf("pupnp %.2f %s\n",
               (double)(found_at.tv_sec - start.tv_sec) * 1e3 +
                   (double)(found_at.tv_nsec - start.tv_nsec) / 1e6,
               location);
    else
        fprintf(stderr, "pupnp_discover: %s did not answer within 10 s\n", wanted);
    UpnpUnRegisterClient(client);
    UpnpFinish();
    return ok ? 0 : 1;
}
