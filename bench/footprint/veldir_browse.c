/*
 * The footprint benchmark's client on veldir, shaped as its clients on pupnp
 * and GUPnP are: finds the first media server by SSDP on every interface
 * (loopback included), and then either stays idle for a while or walks one
 * container in pages, the library reading every page into records, and
 * counts the items. For the discovery benchmark it tells instead how long
 * the server took to be found (veldir_init_ex to device_added) and at which
 * address, and browses the root there once.
 *
 *   veldir_browse idle SECONDS
 *   veldir_browse walk CONTAINER PAGE
 *   veldir_browse discover
 *
 * Prints one line with what it found or read; exits nonzero on a failure.
 * Every wait is bounded (10 s for the server and for each answer).
 */
#include <arpa/inet.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <veldir.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char server[256];
static struct timespec found_at;
static struct in_addr server_address;
static int have_server, answered, status;
static long returned, total, items;

static void Added(const char *udn, const char *name, const char *icon, uintptr_t ipv4,
                  void *context) {
    (void)name, (void)icon, (void)context;
    pthread_mutex_lock(&lock);
    if (!have_server) {
        clock_gettime(CLOCK_MONOTONIC, &found_at);
        snprintf(server, sizeof server, "%s", udn);
        server_address.s_addr = (uint32_t)ipv4;
    }
    have_server = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

static void Removed(const char *udn, void *context) {
    (void)udn, (void)context;
}

static void Answered(int result, uintptr_t id, const char *udn, const char *object,
                     BrowseResult *page, void *data) {
    (void)id, (void)udn, (void)object, (void)data;
    long count = 0;
    if (result == 0)
        for (BrowseResultObject *e = page->list; e != NULL; e = e->next)
            if (e->type != BRO_TYPE_CONTAINER) ++count;
    pthread_mutex_lock(&lock);
    status = result;
    if (result == 0) {
        items += count;
        returned = page->numberReturned;
        total = page->totalMatches;
    }
    answered = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits up to 10 s for *flag; returns it. */
static int WaitFor(const int *flag) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&lock);
    while (!*flag && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    int set = *flag;
    pthread_mutex_unlock(&lock);
    return set;
}

/* Browses count children of container from start and waits for the answer;
 * 1 when it came without error. */
static int BrowseAndWait(const char *container, uint32_t start, uint32_t count) {
    pthread_mutex_lock(&lock);
    answered = 0;
    pthread_mutex_unlock(&lock);
    if (veldir_browse_ex(1, server, container, start, count, 0, NULL) == 0 && WaitFor(&answered) &&
        status == 0)
        return 1;
    veldir_delete_request(1);
    return 0;
}

int main(int argc, char **argv) {
    int discover = argc == 2 && strcmp(argv[1], "discover") == 0;
    if (!discover && (argc < 3 || (strcmp(argv[1], "idle") != 0 &&
                                   (strcmp(argv[1], "walk") != 0 || argc < 4)))) {
        fprintf(stderr, "usage: veldir_browse idle SECONDS | walk CONTAINER PAGE | discover\n");
        return 2;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (veldir_init_ex(Added, Removed, Answered, NULL, NULL, 1, 1, NULL) != 0) {
        fprintf(stderr, "veldir_browse: the UPnP stack did not start\n");
        return 1;
    }
    if (!WaitFor(&have_server)) {
        fprintf(stderr, "veldir_browse: no media server within 10 s\n");
        veldir_deinit(NULL);
        return 1;
    }
    int rc = 0;
    if (discover) {
        /* The Browse shows that the address the record names answers. */
        rc = !BrowseAndWait("0", 0, 1);
        printf("veldir: found in %.2f ms at %s, browse %s\n",
               (double)(found_at.tv_sec - start.tv_sec) * 1e3 +
                   (double)(found_at.tv_nsec - start.tv_nsec) / 1e6,
               inet_ntoa(server_address), rc == 0 ? "ok" : "FAILED");
    } else if (strcmp(argv[1], "idle") == 0) {
        sleep((unsigned)atoi(argv[2]));
        printf("veldir: idle with %s\n", server);
    } else {
        const uint32_t page = (uint32_t)atoi(argv[3]);
        uint32_t at = 0;
        for (;;) {
            if (!BrowseAndWait(argv[2], at, page)) {
                fprintf(stderr, "veldir_browse: the Browse at %u failed\n", at);
                rc = 1;
                break;
            }
            if (returned <= 0) break;
            at += (uint32_t)returned;
            if (at >= (uint32_t)total) break;
        }
        printf("veldir: walked %ld items of %ld\n", items, total);
        if (items != total) rc = 1;
    }
    veldir_deinit(NULL);
    return rc;
}
