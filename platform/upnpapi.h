/*
 * The UPnP control-point stack: discovery of devices (SSDP), their
 * descriptions, and asynchronous SOAP actions.
 *
 * Handles are opaque pointer-width values, compared only for equality.
 * Every callback runs on the stack's dispatch thread, one at a time and in
 * order; a callback may call any function of this header. The stack never
 * reports the departure of a device while a response callback for that
 * device runs.
 *
 * Discovery: SSDP over IPv4 on every up, multicast-capable interface (and
 * loopback with UPNPAPI_MODE_LOOPBACK); a device is followed by the UDN of
 * the USN of its announcements for any version of the tracked type, and
 * vanishes on byebye or when its CACHE-CONTROL max-age (1800 s when it gives
 * none) passes without a word. A description is fetched only from the
 * address the datagram came from: a LOCATION that names that address is
 * used as it is; one that names a loopback or link-local address while the
 * datagram came from elsewhere is fetched from the sender (same port and
 * path); any other is ignored. The same rule holds for the control URL a
 * description names (a URLBase on another host is not followed). A device
 * heard from several addresses (a server on two interfaces) keeps the one
 * its description was fetched from, and so its record and its actions, until
 * that one has gone a whole max-age without a word or refuses connections
 * while another has spoken within it. At most 256 devices are followed, and
 * at most 1024 actions wait at once; at most 4 of them are on the wire to
 * one server (host and port) and 16 in all, so a server that never answers
 * holds up only its own actions. A device has at most one report waiting
 * for the dispatch thread: one that came and went while a callback was busy
 * is never reported, and a change folds into the report that waits.
 *
 * Events: the stack subscribes to the ContentDirectory events (the
 * eventSubURL) of each device it reports, with a callback on a listener of
 * its own at its address on the way to that device, and reports what a
 * NOTIFY says changed as a UPNPAPI_NOTICE_CONTENT_CHANGED notice. A device
 * whose subscription fails, or that never sends an event, is used as any
 * other. See "Events" below; UPNPAPI_MODE_NO_EVENTS turns them off.
 */
#ifndef VELDIR_PLATFORM_UPNPAPI_H
#define VELDIR_PLATFORM_UPNPAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *UPNPAPI_HANDLE;

/* One named argument of an action, in either direction. Out-argument lists
 * handed to a response callback are the stack's and live for the call. */
typedef struct ACTION_ARG {
    struct ACTION_ARG *next;
    char *name;
    char *value;
} ACTION_ARG;

/* Mode bits of UpnpapiCliInitializeEx2. */
enum {
    UPNPAPI_MODE_SYNC_SHUTDOWN = 0x1,     /* UpnpapiCliDeinitializeSync will be used */
    UPNPAPI_MODE_LOOPBACK = 0x4,          /* also use loopback interfaces */
    UPNPAPI_MODE_CONTROL_POINT = 0x10,    /* act as a control point */
    UPNPAPI_MODE_DEVICE_TRACKING = 0x100, /* follow devices and report them */
    UPNPAPI_MODE_NO_EVENTS = 0x1000       /* subscribe to no device's events */
};

/*
 * The description of a device, handed to the device-appeared callback. It is
 * the stack's and is read only during the call. Every word is pointer-width,
 * so on a 32-bit build word N (from 1) stands at byte offset 4 * (N - 1).
 * Texts are NUL-terminated; absent ones are NULL.
 */
typedef struct UPNPAPI_DEVICE_DESC {
    const char *location;         /*  1: URL of the description */
    const char *deviceType;       /*  2: as written, e.g. "...:MediaServer:1" */
    const char *manufacturer;     /*  3 */
    const char *modelName;        /*  4 */
    const char *modelNumber;      /*  5 */
    const char *modelDescription; /* 6 */
    const char *serialNumber;     /*  7 */
    const char *presentationURL;  /*  8: absolute, or NULL */
    const char *controlURL;       /*  9: absolute URL of ContentDirectory control */
    const char *serviceType;      /* 10: the ContentDirectory service type */
    uintptr_t bootId;             /* 11: BOOTID.UPNP.ORG, 0 when not announced */
    const char *friendlyName;     /* 12: unescaped, as are words 2-7 and 13 */
    const char *udn;              /* 13: "uuid:..." */
    const char *iconURL;          /* 14: best icon (PNG, then JPEG, then the
                                   *     largest), absolute, still XML-escaped */
    uintptr_t port;               /* 15: TCP port of the description URL */
    uintptr_t ipv4;               /* 16: address (network byte order, s_addr) */
    const void *service;          /* 17: the UPNPAPI_SERVICE; never NULL */
    uintptr_t reserved[3];        /* 18-20: zero */
} UPNPAPI_DEVICE_DESC;

/* The ContentDirectory service of a reported device (word 17 of its
 * description); the stack's, read only during the device-appeared call. */
typedef struct UPNPAPI_SERVICE {
    const char *serviceType; /* as written, e.g. "...:ContentDirectory:3" */
    const char *serviceId;   /* as written; "" when absent */
    const char *controlURL;  /* absolute */
    const char *eventSubURL; /* absolute, or NULL */
    const char *SCPDURL;     /* absolute, or NULL */
} UPNPAPI_SERVICE;

/* Values of the device-notice callback: notice_a is a set of these bits.
 * With UPNPAPI_NOTICE_LOCATION_CHANGED or UPNPAPI_NOTICE_BOOTID_CHANGED,
 * notice_b is the device's current BOOTID.UPNP.ORG (0 when it announces
 * none). UPNPAPI_NOTICE_CONTENT_CHANGED comes alone: notice_b is then the
 * device's latest SystemUpdateID (0 until one was heard). */
enum {
    UPNPAPI_NOTICE_LOCATION_CHANGED = 0x1, /* description fetched from a new URL */
    UPNPAPI_NOTICE_BOOTID_CHANGED = 0x2,   /* the device rebooted */
    UPNPAPI_NOTICE_CONTENT_CHANGED = 0x4   /* its ContentDirectory's content changed */
};

/*
 * Events. A device's ContentDirectory is subscribed to (SUBSCRIBE with NT
 * upnp:event and TIMEOUT Second-1800) when it is reported, renewed at half
 * the time granted (or after the limit event_renew_ms, when that is
 * shorter), subscribed to afresh after a new BOOTID, a new LOCATION or a
 * failed renewal, and unsubscribed from when the stack stops (a stop waits
 * at most half a second for those answers). A SUBSCRIBE that fails is tried
 * again after 30 s, then after twice as long each time, up to 30 min.
 *
 * The listener takes a NOTIFY only from the subscribed device's address
 * with the SID of a live subscription (412 otherwise; one from that address
 * while its SUBSCRIBE is still unanswered waits for the answer), with NT
 * upnp:event and NTS upnp:propchange (400 when one is missing, 412 when one
 * differs), and a well-formed property set of at most 64 KiB (400
 * otherwise; its SEQ then does not count, so that the next event shows the
 * gap). Other methods are answered 405. A request's head (request line,
 * headers, empty line) may hold 8 KiB; at most 16 connections are open at
 * once (more are closed when accepted), and each request must be whole
 * within event_request_ms (5 s) of its connection's start or of the answer
 * before, or its connection is closed.
 *
 * Each NOTIFY taken that holds SystemUpdateID, ContainerUpdateIDs or
 * LastChange (ContentDirectory:3), or whose SEQ shows that an event was
 * missed, is reported by a UPNPAPI_NOTICE_CONTENT_CHANGED notice; the first
 * event of a subscription is reported too. The notice's text (see
 * UpnpapiDeviceNoticeCb) lists the containers with their update ids as
 * ContainerUpdateIDs does ("id,value,id,value", a comma in an id escaped
 * with a backslash): those of ContainerUpdateIDs, then those LastChange
 * names that it does not (the object of each objMod, the parent of each
 * objAdd and objDel), each once with the highest updateID given. LastChange's
 * highest updateID stands for a
 * SystemUpdateID the NOTIFY does not carry. While a device's notice waits
 * for the dispatch thread, later changes join it: the latest SystemUpdateID
 * and the containers of all, each with its latest update id; when those
 * would exceed 64 KiB of text, the newest change's containers replace them.
 */

/* Statuses of a response callback. 0: the server answered. A positive value
 * is the UPnP errorCode of a SOAP fault (401, 701, 708, ...). Negative values
 * are the stack's own; none of them is -1. */
enum {
    UPNPAPI_E_CONNECT = -201,   /* no connection could be made */
    UPNPAPI_E_TIMEOUT = -202,   /* no complete answer in time */
    UPNPAPI_E_HTTP = -203,      /* an HTTP error status without a SOAP fault */
    UPNPAPI_E_MALFORMED = -204, /* the answer could not be read */
    UPNPAPI_E_TOO_LARGE = -205, /* the answer exceeded the size limit */
    UPNPAPI_E_SHUTDOWN = -206,  /* the stack stopped before the answer came */
    UPNPAPI_E_NOMEM = -207,     /* the stack ran out of memory */
    UPNPAPI_E_TRANSPORT = -208  /* the connection failed during the exchange */
};
/* A 405 answer is tried once more as M-POST, as UPnP Device Architecture
 * 1.0 (3.2.1) asks of a control point; no server met so far needs it. An
 * answer with a SOAP fault gives its errorCode whatever its HTTP status:
 * minidlna, gerbera and rygel fault with 500, and a fault sent with 200 is
 * read the same way rather than taken for an answer. A fault without a
 * readable errorCode is UPNPAPI_E_HTTP (or, with 200, UPNPAPI_E_MALFORMED).
 * Out-argument values are delivered as XML text whose only references are
 * the five predefined entities (&amp; &lt; &gt; &quot; &apos;), so that one
 * level of their replacement gives the characters the server meant. A
 * numeric character reference (&#34;, &#x27;) is delivered as its character,
 * written &amp;, &lt;, &gt; or &quot; when it is one of those; a predefined
 * entity and every other byte as the server wrote them. A reference to no
 * character (&#0;, a surrogate, one beyond U+10FFFF) and one without its ';'
 * are kept as written, their '&' delivered as &amp;, and so is any '&' that
 * starts no reference in a value that holds "&#"; in a value without, where
 * no character is decoded, such an '&' is left as the server wrote it, which
 * the replacement leaves too. A value written as CDATA (no captured server
 * does), or as raw markup (the Naim naimuniti writes the DIDL-Lite of its
 * TrackMetaData so; a Result may come the same way), is delivered escaped,
 * as if the server had escaped it. */

/* Errors set through the error code of UpnpapiCliInitializeEx2. */
enum {
    UPNPAPI_ERR_ARGS = 1,     /* a NULL or invalid argument */
    UPNPAPI_ERR_FAMILY = 2,   /* an address family other than "IPv4" */
    UPNPAPI_ERR_RUNNING = 3,  /* the stack already runs */
    UPNPAPI_ERR_NETWORK = 4,  /* no socket could be opened */
    UPNPAPI_ERR_RESOURCES = 5 /* no memory or threads */
};

/* A device of the tracked type appeared (or was found again after it had
 * vanished). */
typedef void (*UpnpapiDeviceAddedCb)(UPNPAPI_HANDLE device, const UPNPAPI_DEVICE_DESC *desc);
/* The device left, stopped answering, or the stack is stopping. */
typedef void (*UpnpapiDeviceRemovedCb)(UPNPAPI_HANDLE device);
/* A known device changed (UPNPAPI_NOTICE_*). text is 0, except for a
 * UPNPAPI_NOTICE_CONTENT_CHANGED notice: then it holds a const char * to the
 * ContainerUpdateIDs text (see "Events"; "" when none was named), the
 * stack's, valid only during the call. */
typedef void (*UpnpapiDeviceNoticeCb)(UPNPAPI_HANDLE device, uintptr_t text, uintptr_t notice_a,
                                      uintptr_t notice_b);
/* The one answer to an accepted action. returned is the stack's list of
 * out-arguments (values XML-escaped with the five predefined entities only,
 * as described above; names in their standard spelling); valid only during
 * the call. */
typedef int (*UpnpapiActionCb)(UPNPAPI_HANDLE device, void *context, int status,
                               ACTION_ARG *returned);
/* An asynchronous shutdown has finished; nothing calls back after this. */
typedef void (*UpnpapiDeinitDoneCb)(UPNPAPI_HANDLE client, void *context);

/* Starts the stack for devices of device_type. family must be "IPv4". On
 * success *error stays 0 and the returned handle names the client; devices
 * may be reported before this returns. On failure *error is set (UPNPAPI_ERR_*)
 * and NULL returned. reserved must be NULL, and mode must hold
 * UPNPAPI_MODE_CONTROL_POINT. One stack runs at a time; once one has stopped
 * (its Sync call returned, or its done routine is called) another may start.
 * Handles of clients and devices are never reused within the process. */
UPNPAPI_HANDLE UpnpapiCliInitializeEx2(const char *device_type, const char *family, int mode,
                                       UpnpapiDeviceAddedCb added, UpnpapiDeviceRemovedCb removed,
                                       UpnpapiDeviceNoticeCb notice, void *reserved, int *error);

/* Stops the stack: every action in flight is answered with
 * UPNPAPI_E_SHUTDOWN, every known device is reported gone; returns after the
 * last callback. Must not be called from a callback: there it does nothing
 * and returns -1. Returns -1 too for another handle or a stack already
 * stopping, 0 otherwise. */
int UpnpapiCliDeinitializeSync(UPNPAPI_HANDLE client);

/* As UpnpapiCliDeinitializeSync, but returns at once and calls done(client,
 * context) once, last, on the dispatch thread, when the stack has stopped.
 * May be called from a callback. Returns 0 or -1. */
int UpnpapiCliDeinitializeAsync(UPNPAPI_HANDLE client, UpnpapiDeinitDoneCb done, void *context);

/* Sets the URLs of device descriptions that are fetched directly (no SSDP
 * reaches them): absolute http URLs separated by whitespace or commas. The
 * set replaces the earlier one; NULL or "" clears it. They are fetched at
 * once and re-checked periodically; a device found there vanishes when its
 * URL stops answering or leaves the set. At most 32 are used. Returns 0, or
 * -1 for another handle, a stopping stack, or a text with an entry that is
 * no absolute http URL (the others are still used). */
int UpnpapiCliSetAdditionalSearchURLs(UPNPAPI_HANDLE client, const char *urls);

/* Searches for devices again (M-SEARCH, and the additional URLs). Returns 0,
 * or -1 when no stack runs. */
int UpnpapiCliRenewDevices(void);

/* Sends action (e.g. "Browse") with the in-arguments args, in order, to the
 * device's ContentDirectory. Values are XML text and are sent as they are.
 * Returns 0 when accepted: then callback(device, context, status, out) is
 * called exactly once, later, on the dispatch thread. Any other value: the
 * action was refused (an unknown or departed device, a name that is no XML
 * name, 1024 actions already waiting, a stopping stack), nothing of it is
 * kept and no callback follows. args is not used after the call returns.
 * Only '<', '>' and an '&' that starts no reference are escaped in values. */
int UpnpapiCliActionAsync(UPNPAPI_HANDLE device, const char *action, const ACTION_ARG *args,
                          UpnpapiActionCb callback, void *context);

/* Sets the text sent as SERVER / USER-AGENT by the stack (at most 255
 * characters are used, control characters dropped). NULL restores the
 * stack's own. May be called at any time, before the stack starts too. */
void UpnpapiCliSetUserAgent(const char *agent);

/* --- additions of the stack: limits and figures ------------------------- */

/* Limits of the stack; a field left 0 keeps the stack's default. */
typedef struct UPNPAPI_LIMITS {
    unsigned long connect_ms;         /* TCP connect, each request (default 3000) */
    unsigned long action_ms;          /* whole action, answer included (30000) */
    unsigned long description_ms;     /* whole description fetch (5000) */
    unsigned long recheck_ms;         /* re-check of additional search URLs (30000) */
    unsigned long max_answer;         /* bytes of an action's answer (32 MiB) */
    unsigned long interface_check_ms; /* how often new interfaces are looked for (30000) */
    unsigned long event_renew_ms;     /* longest time between renewals of a subscription
                                       * (900000) */
    unsigned long event_request_ms;   /* longest time a NOTIFY's sender may take (5000) */
} UPNPAPI_LIMITS;

/* Sets the limits used by stacks started afterwards; NULL restores the
 * defaults. Meant for tests and tuning. */
void UpnpapiCliSetLimits(const UPNPAPI_LIMITS *limits);

/* Figures of the running stack, since it started. */
typedef struct UPNPAPI_STATS {
    unsigned long devices;            /* reported and still present */
    unsigned long actions_pending;    /* accepted, not yet answered */
    unsigned long connections_opened; /* TCP connections made */
    unsigned long requests_sent;      /* HTTP requests (descriptions, actions) */
    unsigned long datagrams_read;     /* SSDP datagrams received */
    unsigned long datagrams_rejected; /* unreadable, oversized, or unsafe ones */
    unsigned long peak_answer_bytes;  /* largest answer body held at once */
    unsigned long subscriptions;      /* event subscriptions live now */
    unsigned long renewals;           /* renewals of subscriptions sent */
    unsigned long events_taken;       /* NOTIFYs answered 200 */
    unsigned long events_refused;     /* requests to the listener answered otherwise, its
                                       * connections dropped for slowness or refused */
} UPNPAPI_STATS;

/* Fills *stats; returns 0, or -1 when no stack runs or stats is NULL. */
int UpnpapiCliGetStats(UPNPAPI_STATS *stats);

#ifdef __cplusplus
}
#endif

#endif /* VELDIR_PLATFORM_UPNPAPI_H */
