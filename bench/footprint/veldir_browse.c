/*
 * The footprint benchmark's client on veldir, shaped as its clients on pupnp
 * and GUPnP are: finds the first media server by SSDP on loopback, and then
 * either stays idle for a while or walks one container in pages, the
 * library reading every page into records, and counts the items.
 *
 *   veldir_browse idle SECONDS
 *   veldir_browse walk CONTAINER PAGE
 *
 * Prints one line with what it found or read; exits nonzero on a failure.
 * Every wait is bounded (10 s for the server and for each answer).
 */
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
static int have_server, answered, status;
static long returned, total, items;

static void Added(const char *udn, const char *name, const char *icon, uintptr_t ipv4,
                  void *context) {
    (void)name, (void)icon, (void)ipv4, (void)context;
    pthread_mutex_lock(&lock);
    if (!have_server) snprintf(server, sizeof server, "%s", udn);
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

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[1], "idle") != 0 && (strcmp(argv[1], "walk") != 0 || argc < 4))) {
        fprintf(stderr, "usage: veldir_browse idle SECONDS | walk CONTAINER PAGE\n");
        return 2;
    }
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
    if (strcmp(argv[1], "idle") == 0) {
        sleep((unsigned)atoi(argv[2]));
        printf("veldir: idle with %s\n", server);
    } else {
        const uint32_t page = (uint32_t)atoi(argv[3]);
        uint32_t start = 0;
        for (;;) {
            pthread_mutex_lock(&lock);
            answered = 0;
            pthread_mutex_unlock(&lock);
            if (veldir_browse_ex(1, server, argv[2], start, page, 0, NULL) != 0 ||
                !WaitFor(&answered) || status != 0) {
                fprintf(stderr, "veldir_browse: the Browse at %u failed\n", start);
                veldir_delete_request(1);
                rc = 1;
                break;
            }
            if (returned <= 0) break;
            start += (uint32_t)returned;
            if (start >= (uint32_t)total) break;
        }
        printf("veldir: walked %ld items of %ld\n", items, total);
        if (items != total) rc = 1;
    }
    veldir_deinit(NULL);
    return rc;
}
