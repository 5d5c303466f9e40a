/*
 * The discovery benchmark's client on veldir: the time from veldir_init_ex
 * to the device_added of the server, found by SSDP on every interface
 * (loopback included), and then one Browse of its root, so that the address
 * the record names is shown to answer actions.
 *
 *   veldir_discover UDN
 *
 * Prints "veldir MS ADDRESS browse STATUS"; exits nonzero when the server
 * was not announced or the Browse failed. Every wait is bounded (10 s).
 */
#include <arpa/inet.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <veldir.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static const char *wanted;
static struct timespec found_at;
static uint32_t address;
static int found, answered, status;

static void Added(const char *udn, const char *name, const char *icon, uintptr_t ipv4,
                  void *context) {
    (void)name, (void)icon, (void)context;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&lock);
    if (!found && strcmp(udn, wanted) == 0) {
        found = 1;
        found_at = now;
        address = (uint32_t)ipv4;
        pthread_cond_signal(&changed);
    }
    pthread_mutex_unlock(&lock);
}

static void Removed(const char *udn, void *context) {
    (void)udn, (void)context;
}

static void Answered(int result, uintptr_t id, const char *udn, const char *object,
                     BrowseResult *page, void *data) {
    (void)id, (void)udn, (void)object, (void)page, (void)data;
    pthread_mutex_lock(&lock);
    status = result;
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
    if (argc != 2) {
        fprintf(stderr, "usage: veldir_discover UDN\n");
        return 2;
    }
    wanted = argv[1];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (veldir_init_ex(Added, Removed, Answered, NULL, NULL, 1, 1, NULL) != 0) {
        fprintf(stderr, "veldir_discover: the UPnP stack did not start\n");
        return 1;
    }
    if (!WaitFor(&found)) {
        fprintf(stderr, "veldir_discover: %s not announced within 10 s\n", wanted);
        veldir_deinit(NULL);
        return 1;
    }
    double ms = (double)(found_at.tv_sec - start.tv_sec) * 1e3 +
                (double)(found_at.tv_nsec - start.tv_nsec) / 1e6;
    int rc =
        veldir_browse_ex(1, wanted, "0", 0, 1, 0, NULL) == 0 && WaitFor(&answered) && status == 0
            ? 0
            : 1;
    struct in_addr in = {.s_addr = address};
    printf("veldir %.2f %s browse %s\n", ms, inet_ntoa(in), rc == 0 ? "ok" : "FAILED");
    veldir_deinit(NULL);
    return rc;
}
