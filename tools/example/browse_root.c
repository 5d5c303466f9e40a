/*
 * The smallest complete use of libveldir: wait for the first media server,
 * list the root container of it, and stop.
 *
 *   browse_root [SECONDS]
 *
 * Build: cc browse_root.c -lveldir -lpthread
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <veldir.h>

/* Everything the callbacks hand over, guarded by one mutex: they run on a
 * thread of the UPnP stack, not on main's. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char server_udn[256];
static int have_server;
static int answered;
static int answer_status;

static void device_added(const char *udn, const char *name, const char *icon, uintptr_t ipv4,
                         void *context) {
    (void)icon, (void)ipv4, (void)context;
    pthread_mutex_lock(&lock);
    if (!have_server) {
        /* The texts are the library's and valid only during the call. */
        snprintf(server_udn, sizeof server_udn, "%s", udn);
        have_server = 1;
        printf("server: %s (%s)\n", name, udn);
        pthread_cond_signal(&changed);
    }
    pthread_mutex_unlock(&lock);
}

static void device_removed(const char *udn, void *context) {
    (void)udn, (void)context;
}

static void browse_result(int status, uintptr_t requestID, const char *udn, const char *objectID,
                          BrowseResult *result, void *userData) {
    (void)requestID, (void)udn, (void)objectID, (void)userData;
    /* The records are released when this returns: print (or copy) them now. */
    if (status == 0) {
        for (BrowseResultObject *e = result->list; e != NULL; e = e->next) {
            const MEDIA_OBJECT *object = e->object; /* every record begins with one */
            printf("%s  %s  %s\n", object->id, object->upnpClass, object->title);
        }
        printf("%d of %d\n", (int)result->numberReturned, (int)result->totalMatches);
    }
    pthread_mutex_lock(&lock);
    answered = 1;
    answer_status = status; /* 0, -1 (server gone), a UPnP error code or the stack's status */
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits until *flag is set or the deadline passes; returns *flag. */
static int wait_for(const int *flag, const struct timespec *deadline) {
    pthread_mutex_lock(&lock);
    while (!*flag && pthread_cond_timedwait(&changed, &lock, deadline) == 0) {
    }
    int set = *flag;
    pthread_mutex_unlock(&lock);
    return set;
}

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 5;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;

    /* stack_option 1 also uses loopback; sync_mode 1 makes veldir_deinit()
     * return only after the last callback. */
    if (veldir_init_ex(device_added, device_removed, browse_result, NULL, NULL, 1, 1, NULL) != 0) {
        fprintf(stderr, "the UPnP stack did not start\n");
        return 1;
    }
    int rc = 1;
    if (!wait_for(&have_server, &deadline)) {
        fprintf(stderr, "no media server within %d s\n", seconds);
    } else if (veldir_browse_ex(1, server_udn, "0", 0, 50, BROWSE_SORT_TITLE, NULL) != 0) {
        fprintf(stderr, "the browse was refused\n");
    } else {
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += seconds;
        if (!wait_for(&answered, &deadline)) {
            veldir_delete_request(1); /* a late answer then calls nothing */
            fprintf(stderr, "no answer within %d s\n", seconds);
        } else if (answer_status != 0) {
            fprintf(stderr, "the browse failed with status %d\n", answer_status);
        } else {
            rc = 0;
        }
    }
    veldir_deinit(NULL);
    return rc;
}
